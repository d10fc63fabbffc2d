#!/bin/sh
# Lists what each source folder includes of the others and fails on an
# include its README.md does not allow ("May use:"), or when the allowed
# uses run in a circle.  The folders then form layers that each use only
# the ones below them; the order is printed from the bottom up.  A README
# may narrow a use to some headers of that folder ("Of core only: alsa.h
# event.h"), and an include of any other of its headers fails too.  Two
# units (a source and its header) that include each other's headers fail
# as well: one of them is below the other.
set -u
cd "$(dirname "$0")/.."

status=0
pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT

folders=$(for f in */README.md; do
	grep -q '^May use:' "$f" && dirname "$f"
done)
# Listed bottom up where the READMEs allow an order.
for d in $folders; do
	echo "$d $d"
	for u in $(sed -n 's/^May use: *//p' "$d/README.md"); do
		[ "$u" = nothing ] || echo "$u $d"
	done
done >"$pairs"
order=$(tsort "$pairs" 2>/dev/null) || order=$folders
for d in $order; do
	uses=" $(sed -n 's/^May use: *//p' "$d/README.md") "
	used=""
	for f in "$d"/*.cc "$d"/*.h; do
		[ -e "$f" ] || continue
		for inc in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$f" | sort -u); do
			[ "$inc" = "$d" ] && continue
			case "$used " in *" $inc "*) ;; *) used="$used $inc" ;; esac
			case "$uses" in
			*" $inc "*) ;;
			*)
				grep -n "^#include \"$inc/" "$f" | sed "s|^|$f:|;s|\$|  ($d may not use $inc)|"
				status=1
				;;
			esac
			only=$(sed -n "s/^Of $inc only: *//p" "$d/README.md")
			[ -n "$only" ] || continue
			for h in $(sed -n "s/^#include \"$inc\/\([^\"]*\)\".*/\1/p" "$f"); do
				case " $only " in
				*" $h "*) ;;
				*)
					grep -n "^#include \"$inc/$h\"" "$f" | sed "s|^|$f:|;s|\$|  ($d uses only $only of $inc)|"
					status=1
					;;
				esac
			done
		done
	done
	printf '%-9s uses%s\n' "$d" "${used:- nothing}"
done

# A folder with sources but no README.md is outside the map.
for d in $(ls -d */ | tr -d /); do
	case "$d" in tests | bench | build* | dist | scripts) continue ;; esac
	ls "$d"/*.cc "$d"/*.h >/dev/null 2>&1 || continue
	case " $(echo $folders) " in
	*" $d "*) ;;
	*)
		echo "$d/: sources without a README.md that says what it may use"
		status=1
		;;
	esac
done

# Units that include each other: a.cc or a.h includes b.h, and b.cc or b.h
# includes a.h, where both a and b have a source.
units=$(mktemp)
trap 'rm -f "$pairs" "$units"' EXIT
for d in $folders; do
	for f in "$d"/*.cc "$d"/*.h; do
		[ -e "$f" ] || continue
		u=${f%.*}
		[ -e "$u.cc" ] || continue
		for h in $(sed -n 's/^#include "\([a-z_]*\/[a-z_0-9]*\)\.h".*/\1/p' "$f"); do
			[ "$h" != "$u" ] && [ -e "$h.cc" ] && echo "$u $h"
		done
	done
done | sort -u >"$units"
while read -r a b; do
	if [ "$a" \< "$b" ] && grep -qx "$b $a" "$units"; then
		echo "$a and $b include each other's headers"
		status=1
	fi
done <"$units"

if order=$(tsort "$pairs" 2>/dev/null); then
	echo "layers, bottom up:" $order
else
	echo "the uses the READMEs allow run in a circle:"
	tsort "$pairs" 2>&1 >/dev/null
	status=1
fi
[ $status -eq 0 ] || echo "layers: an include points up or sideways, or two units include each other" >&2
exit $status

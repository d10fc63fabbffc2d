// The command line as a table: argument lists against the settings, the
// device and filter records, the messages and the exit decision they give.
// The fixture puts every setting back and takes away the records a case
// added, so the device table is as the other tests expect it.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/name.h"
#include "daemon/options.h"
#include "device/device.h"
#include "host/log.h"
#include "host/platform.h"

namespace {

// Runs the option parser inside the test process and compares what it leaves in the globals, the
// two record lists and the captured output. SetUp marks the tail of each list, parse() hands
// hrw_parse_options an argument vector and two memory streams, and added() finds what was appended
// behind the marks. The settings are globals, so a test that parses twice sees the first run's
// values in the second unless it calls TearDown in between.
class OptionsTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		// The marks are taken before a case parses anything; a null mark means that the list was
		// empty, which added() reads as "start at the first record".
		last_device = hrw_tq_last<&hrw_device::link>(hrw_devices);
		last_filter = hrw_tq_last<&hrw_filter::link>(hrw_filters);
	}

	void
	TearDown() override
	{
		// The name may point into `args`, which goes away with the fixture, so it must be set back
		// to a literal here.
		hrw_dev_name = "snd/seq";
		hrw_dev_mode = 0666;
		hrw_dev_uid = 0;
		hrw_dev_gid = 0;
		hrw_background = 0;
		hrw_verbose = 0;
		// Asks for the record behind the mark anew each round: the one before has been unlinked
		// and freed, so its link can no longer be followed.
		while (hrw_device *d = added(hrw_devices, last_device, &hrw_device::link)) {
			hrw_tq_remove<&hrw_device::link>(hrw_devices, d);
			free(d);
		}
		while (hrw_filter *f = added(hrw_filters, last_filter, &hrw_filter::link)) {
			hrw_tq_remove<&hrw_filter::link>(hrw_filters, f);
			free(f);
		}
	}

	// The first record after `before` (or the first of all when null).
	template <typename T>
	static T *
	added(hrw_tq_head<T> &h, T *before, hrw_tq_link<T> T::*link)
	{
		// The link is passed as a pointer to member, so that one template serves both devices and
		// filters.
		return before != nullptr ? (before->*link).next : h.first;
	}

	// Runs the parser on "harrowd" + args; the strings stay alive in `args`.
	hrw_options_result
	parse(const std::vector<std::string> &list)
	{
		// The program name goes in before any pointer is taken, because inserting at the front
		// moves the strings. Each call replaces the strings of the one before, so pointers kept
		// from an earlier parse are then dead.
		args = list;
		args.insert(args.begin(), "harrowd");
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		// The terminating null is not counted: {"-m", "644"} gives an argc of 3 and four pointers.
		argv.push_back(nullptr);

		char *obuf = nullptr, *ebuf = nullptr;
		size_t olen = 0, elen = 0;
		FILE *out = open_memstream(&obuf, &olen);
		FILE *err = open_memstream(&ebuf, &elen);
		hrw_options_result r = hrw_parse_options(static_cast<int>(args.size()), argv.data(), out, err);
		// A memory stream's buffer and length are settled only once it is flushed or closed, so
		// both are closed before the texts are read. The buffers then belong to the caller, who
		// frees them.
		fclose(out);
		fclose(err);
		out_text.assign(obuf, olen);
		err_text.assign(ebuf, elen);
		free(obuf);
		free(ebuf);
		return r;
	}

	// One "read write" string for each added device, with "-" for a path that is null: a read-only
	// one shows as "/dev/umidi1.0 -".
	std::vector<std::string>
	new_devices()
	{
		std::vector<std::string> got;
		for (hrw_device *d = added(hrw_devices, last_device, &hrw_device::link); d != nullptr; d = d->link.next)
			got.push_back(std::string(d->read_path ? d->read_path : "-") + " " +
			              (d->write_path ? d->write_path : "-"));
		return got;
	}

	hrw_device *last_device = nullptr;
	hrw_filter *last_filter = nullptr;
	std::vector<std::string> args;
	std::string out_text, err_text;
};

// An account whose primary group differs from its user id, if there is one.
const passwd *
account_with_other_group()
{
	// Rewinds the account list, then stops at the first entry whose two ids differ; null when the
	// list ends without one.
	setpwent();
	const passwd *pw;
	while ((pw = getpwent()) != nullptr && pw->pw_uid == pw->pw_gid)
		;
	endpwent();
	return pw;
}

TEST_F(OptionsTest, SettingsFromArguments)
{
	struct settings_case {
		std::vector<std::string> args;
		uint16_t mode;
		uint32_t uid, gid;
		uint8_t background;
		const char *name;
	};
	// Modes are read as octal, so "644" is 6*64 + 4*8 + 4 = 420. A repeated option takes its last
	// value, and an empty id gives 0 even after "5". In a name only a part that is exactly ".." is
	// refused, so "." and "b..c" pass.
	const settings_case cases[] = {
		{{}, 0666, 0, 0, 0, "snd/seq"},
		{{"-m", "644"}, 420, 0, 0, 0, "snd/seq"},
		{{"-m", "600", "-m", "1777"}, 01777, 0, 0, 0, "snd/seq"},
		{{"-U", "1000", "-G", "1001"}, 0666, 1000, 1001, 0, "snd/seq"},
		{{"-U", "5", "-U", ""}, 0666, 0, 0, 0, "snd/seq"},
		{{"-m", "7777"}, 07777, 0, 0, 0, "snd/seq"},
		{{"-m", "0"}, 0, 0, 0, 0, "snd/seq"},
		{{"-G", "", "-U", "4294967295"}, 0666, 4294967295u, 0, 0, "snd/seq"},
		{{"-s", "seq"}, 0666, 0, 0, 0, "seq"},
		{{"-s", "a/./b..c/.d"}, 0666, 0, 0, 0, "a/./b..c/.d"},
		{{"-U", "root", "-G", "root"}, 0666, 0, 0, 0, "snd/seq"},
		{{"-B", "-s", "midi/seq2"}, 0666, 0, 0, 1, "midi/seq2"},
		// Parsing stops at the first operand; what follows is ignored.
		{{"extra", "-B", "-m", "600"}, 0666, 0, 0, 0, "snd/seq"},
	};
	for (const settings_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		hrw_options_result r = parse(c.args);
		EXPECT_FALSE(r.exit);
		EXPECT_EQ(hrw_dev_mode, c.mode);
		EXPECT_EQ(hrw_dev_uid, c.uid);
		EXPECT_EQ(hrw_dev_gid, c.gid);
		EXPECT_EQ(hrw_background, c.background);
		EXPECT_STREQ(hrw_dev_name, c.name);
		EXPECT_EQ(out_text + err_text, "");
		// Puts the defaults back for the next row, which expects 0666 unless it has its own -m.
		// The marks stay valid, as the lists again end where SetUp found them.
		TearDown();
	}
}

TEST_F(OptionsTest, VerboseCountsItsRepeats)
{
	// One from "-v" and two from the bundled "-vv" make 3.
	EXPECT_FALSE(parse({"-v", "-B", "-vv"}).exit);
	EXPECT_EQ(hrw_verbose, 3);
	EXPECT_EQ(out_text + err_text, "");
	EXPECT_NE(std::string(hrw_usage).find("\n\t-v ("), std::string::npos);
}

TEST_F(OptionsTest, NameIsKeptNotCopied)
{
	parse({"-s", "midi/seq2"});
	// Compares addresses, not text; a copy would fail. Index 2 is the name, after "harrowd" and
	// "-s".
	EXPECT_EQ(hrw_dev_name, args[2].c_str());
}

// -G names an account, not a group: its primary group is taken.
TEST_F(OptionsTest, GroupIsTheAccountsPrimaryGroup)
{
	const passwd *pw = account_with_other_group();
	if (pw == nullptr)
		GTEST_SKIP() << "no account whose group differs from its user id";
	// Copied before parsing, since the entry lies in storage that later account lookups may
	// overwrite.
	std::string name = pw->pw_name;
	uint32_t uid = pw->pw_uid, gid = pw->pw_gid;
	parse({"-U", name, "-G", name});
	EXPECT_EQ(hrw_dev_uid, uid);
	EXPECT_EQ(hrw_dev_gid, gid);

	uint32_t id = 7;
	EXPECT_TRUE(hrw_resolve_id(name.c_str(), true, &id));
	EXPECT_EQ(id, gid);
	// Both begin like numbers but do not end as such, and no account has such a name.
	EXPECT_FALSE(hrw_resolve_id("12ab", false, &id));
	EXPECT_FALSE(hrw_resolve_id(" 1x", true, &id));
	EXPECT_EQ(id, gid) << "a refused name leaves the id alone";
}

TEST_F(OptionsTest, DevicesAndFiltersInCommandLineOrder)
{
	parse({"-d", "/dev/umidi0.0", "-C", "/dev/umidi1.0", "-F", "/dev/umidi", "-P", "/dev/umidi2.0", "-d",
	       "/dev/umidi3.0", "-F", "midi"});
	// Devices keep their full path, while a filter loses a leading "/dev/": "/dev/umidi" is stored
	// as "umidi", and "midi" stays as it is.
	EXPECT_EQ(new_devices(), (std::vector<std::string>{"/dev/umidi0.0 /dev/umidi0.0", "/dev/umidi1.0 -",
	                                                   "- /dev/umidi2.0", "/dev/umidi3.0 /dev/umidi3.0"}));
	std::vector<std::string> filters;
	for (hrw_filter *f = added(hrw_filters, last_filter, &hrw_filter::link); f != nullptr; f = f->link.next)
		filters.push_back(f->prefix);
	EXPECT_EQ(filters, (std::vector<std::string>{"umidi", "midi"}));
}

TEST_F(OptionsTest, MessagesAndStatuses)
{
	struct message_case {
		std::vector<std::string> args;
		bool exit;
		int status;
		std::string out, err;
	};
	const std::string usage = hrw_usage;
	const std::string bad_mode = "illegal mode (octal, at most 07777)\n";
	const std::string bad_name = "illegal device name (a path below /dev, with no empty or .. part)\n";
	const std::string bad_prio = "illegal priority (1 to 99)\n";
	// Asking for help, an unknown option and a missing value end with status 0; a refused value
	// ends with 64. Several rows sit just past a limit: 4294967296 is one more than 32 bits hold,
	// and octal 10000 is one more than 07777. The value is printed as given, hence the two spaces
	// before 7.
	const message_case cases[] = {
		{{"-h"}, true, 0, "", usage},
		{{"-x"}, true, 0, "", usage},
		{{"-d"}, true, 0, "", usage},
		// A value an option cannot take: one line why, then the usage.
		{{"-U", "12ab"}, true, 64, "", "harrowd: 12ab: illegal user name\n" + usage},
		{{"-G", "12ab"}, true, 64, "", "harrowd: 12ab: illegal group name\n" + usage},
		{{"-U", "-1x"}, true, 64, "", "harrowd: -1x: illegal user name\n" + usage},
		{{"-U", "-1"}, true, 64, "", "harrowd: -1: illegal user name\n" + usage},
		{{"-U", "99999999999"}, true, 64, "", "harrowd: 99999999999: illegal user name\n" + usage},
		{{"-G", "4294967296"}, true, 64, "", "harrowd: 4294967296: illegal group name\n" + usage},
		{{"-U", " 7"}, true, 64, "", "harrowd:  7: illegal user name\n" + usage},
		{{"-m", "zz"}, true, 64, "", "harrowd: zz: " + bad_mode + usage},
		{{"-m", "0x1"}, true, 64, "", "harrowd: 0x1: " + bad_mode + usage},
		{{"-m", "10000"}, true, 64, "", "harrowd: 10000: " + bad_mode + usage},
		{{"-m", "-1"}, true, 64, "", "harrowd: -1: " + bad_mode + usage},
		{{"-m", "8"}, true, 64, "", "harrowd: 8: " + bad_mode + usage},
		{{"-m", ""}, true, 64, "", "harrowd: : " + bad_mode + usage},
		{{"-s", "../tmp/x"}, true, 64, "", "harrowd: ../tmp/x: " + bad_name + usage},
		{{"-s", "/tmp/x"}, true, 64, "", "harrowd: /tmp/x: " + bad_name + usage},
		{{"-s", ""}, true, 64, "", "harrowd: : " + bad_name + usage},
		{{"-s", "snd//seq"}, true, 64, "", "harrowd: snd//seq: " + bad_name + usage},
		{{"-s", "snd/"}, true, 64, "", "harrowd: snd/: " + bad_name + usage},
		{{"-s", "snd/../../etc/x"}, true, 64, "", "harrowd: snd/../../etc/x: " + bad_name + usage},
		{{"-s", "snd/.."}, true, 64, "", "harrowd: snd/..: " + bad_name + usage},
		{{"-i", "0"}, true, 64, "", "harrowd: 0: " + bad_prio + usage},
		{{"-i", "100"}, true, 64, "", "harrowd: 100: " + bad_prio + usage},
		{{"-i", "10x"}, true, 64, "", "harrowd: 10x: " + bad_prio + usage},
		{{"-i", ""}, true, 64, "", "harrowd: : " + bad_prio + usage},
		{{"-i", "99999999999999999999"}, true, 64, "", "harrowd: 99999999999999999999: " + bad_prio + usage},
	};
	for (const message_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		hrw_options_result r = parse(c.args);
		EXPECT_EQ(r.exit, c.exit);
		if (c.exit) {
			EXPECT_EQ(r.status, c.status);
		}
		EXPECT_EQ(out_text, c.out);
		EXPECT_EQ(err_text, c.err);
	}
}

// A priority within the range that the process may not take is reported
// on standard output and parsing goes on.  Run in a child that has given
// up root, so that the priority is refused and the test process keeps its
// own scheduling.
TEST_F(OptionsTest, RefusedPriorityIsReportedAndParsingGoesOn)
{
	// The child reports through its exit code, as its failed expectations would not reach the
	// parent: 0 when all held, 1 when not, 2 when the ids could not be changed. The group goes
	// first, because without root it could no longer be changed. Two refused priorities give two
	// messages, and the mode after them must still be set.
	EXPECT_EXIT(
		{
			if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
				_exit(2);
			hrw_options_result r = parse({"-i", "10", "-i", "99", "-m", "600"});
			bool ok = !r.exit &&
		                  out_text == "Cannot set realtime priority\nCannot set realtime priority\n" &&
		                  err_text.empty() && hrw_dev_mode == 0600;
			_exit(ok ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

// What came before -h or a bad option has taken effect; nothing after.
TEST_F(OptionsTest, OptionsBeforeTheEndActAtOnce)
{
	hrw_options_result r = parse({"-m", "644", "-d", "/dev/umidi0.0", "-h", "-m", "600", "-B"});
	EXPECT_TRUE(r.exit);
	EXPECT_EQ(hrw_dev_mode, 420);
	EXPECT_EQ(hrw_background, 0);
	EXPECT_EQ(new_devices(), std::vector<std::string>{"/dev/umidi0.0 /dev/umidi0.0"});

	// The bad id stands between the two names, so "a" has been set and "b" is not reached.
	r = parse({"-s", "a", "-U", "12ab", "-s", "b"});
	EXPECT_EQ(r.status, 64);
	EXPECT_STREQ(hrw_dev_name, "a");
}

// The size counts the terminator: 4 leaves "har", 8 just holds the seven letters, and 1 leaves an
// empty string. The result is the source's length whatever was copied, so a result not below the
// size tells of a cut.
TEST(PlatformTest, StrlcpyCutsAndTerminates)
{
	struct copy_case {
		const char *src;
		size_t size;
		const char *want;
	};
	// clang-format off
	const copy_case cases[] = {
		{"harrowd", 64, "harrowd"}, {"harrowd", 4, "har"}, {"harrowd", 8, "harrowd"},
		{"harrowd", 1, ""}, {"", 4, ""},
	};
	// clang-format on
	for (const copy_case &c : cases) {
		char buf[64];
		// Filled with 'x' so that a missing terminator shows in the comparison.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(hrw_strlcpy(buf, c.src, c.size), strlen(c.src));
		EXPECT_STREQ(buf, c.want);
	}
	// With size 0 not even a terminator may be written, yet the length still comes back.
	char untouched = 'x';
	EXPECT_EQ(hrw_strlcpy(&untouched, "abc", 0), 3u);
	EXPECT_EQ(untouched, 'x');
}

}  // namespace

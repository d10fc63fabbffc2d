// Preloaded into a player (aplaymidi) by the queue timer test: every queue
// the player allocates by name is set to run on the system timer with
// SET_QUEUE_TIMER, and the timer it then reports is printed on standard
// error ("queue Q timer CLASS SCLASS CARD DEV SUBDEV").  A refusal ends the
// player with status 3.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" int
snd_seq_alloc_named_queue(snd_seq_t *seq, const char *name)
{
	using alloc_t = int (*)(snd_seq_t *, const char *);
	static alloc_t real = reinterpret_cast<alloc_t>(dlsym(RTLD_NEXT, "snd_seq_alloc_named_queue"));
	int q = real(seq, name);
	if (q < 0)
		return q;
	snd_seq_queue_timer_t *t;
	snd_timer_id_t *id;
	snd_seq_queue_timer_alloca(&t);
	snd_timer_id_alloca(&id);
	snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
	snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
	snd_timer_id_set_card(id, -1);
	snd_timer_id_set_device(id, SND_TIMER_GLOBAL_SYSTEM);
	snd_timer_id_set_subdevice(id, 0);
	if (snd_seq_get_queue_timer(seq, q, t) < 0)
		exit(3);
	snd_seq_queue_timer_set_type(t, SND_SEQ_TIMER_ALSA);
	snd_seq_queue_timer_set_id(t, id);
	if (snd_seq_set_queue_timer(seq, q, t) < 0)
		exit(3);
	if (snd_seq_get_queue_timer(seq, q, t) < 0)
		exit(3);
	snd_timer_id_t *got = const_cast<snd_timer_id_t *>(snd_seq_queue_timer_get_id(t));
	fprintf(stderr, "queue %d timer %d %d %d %d %d\n", q, snd_timer_id_get_class(got), snd_timer_id_get_sclass(got),
	        snd_timer_id_get_card(got), snd_timer_id_get_device(got), snd_timer_id_get_subdevice(got));
	return q;
}

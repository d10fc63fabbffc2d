// harrowd's wire structures and constants (core/alsa.h) against the tables
// that abi_ref.cc computes from the system's published header.
//
// Command words: ours are in the BSD encoding (bit 31 copy in, bit 30 copy
// out, 13 size bits), the published ones in the Linux encoding (bit 30
// _IOC_WRITE, bit 31 _IOC_READ, 14 size bits).  Number, group and size
// must agree; our copy-in bit must stand exactly where Linux writes and
// our copy-out bit where it reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/alsa.h"

struct hrw_abi_entry {
	const char *name;
	long value;
};

extern const hrw_abi_entry hrw_abi_ref[];
extern const size_t hrw_abi_ref_count;

namespace {

const hrw_abi_entry ours[] = {
	{"sizeof snd_seq_addr", sizeof(snd_seq_addr)},
	{"sizeof snd_seq_connect", sizeof(snd_seq_connect)},
	{"sizeof snd_seq_real_time", sizeof(snd_seq_real_time)},
	{"sizeof snd_seq_ev_note", sizeof(snd_seq_ev_note)},
	{"sizeof snd_seq_ev_ctrl", sizeof(snd_seq_ev_ctrl)},
	{"sizeof snd_seq_ev_ext", sizeof(snd_seq_ev_ext)},
	{"sizeof snd_seq_queue_skew", sizeof(snd_seq_queue_skew)},
	{"sizeof snd_seq_ev_queue_control", sizeof(snd_seq_ev_queue_control)},
	{"sizeof snd_seq_event", sizeof(snd_seq_event)},
	{"sizeof snd_seq_system_info", sizeof(snd_seq_system_info)},
	{"sizeof snd_seq_running_info", sizeof(snd_seq_running_info)},
	{"sizeof snd_seq_client_info", sizeof(snd_seq_client_info)},
	{"sizeof snd_seq_client_pool", sizeof(snd_seq_client_pool)},
	{"sizeof snd_seq_remove_events", sizeof(snd_seq_remove_events)},
	{"sizeof snd_seq_port_info", sizeof(snd_seq_port_info)},
	{"sizeof snd_seq_queue_info", sizeof(snd_seq_queue_info)},
	{"sizeof snd_seq_queue_status", sizeof(snd_seq_queue_status)},
	{"sizeof snd_seq_queue_tempo", sizeof(snd_seq_queue_tempo)},
	{"sizeof snd_seq_queue_timer", sizeof(snd_seq_queue_timer)},
	{"sizeof snd_seq_queue_client", sizeof(snd_seq_queue_client)},
	{"sizeof snd_seq_port_subscribe", sizeof(snd_seq_port_subscribe)},
	{"sizeof snd_seq_query_subs", sizeof(snd_seq_query_subs)},
	{"sizeof snd_seq_timestamp", sizeof(snd_seq_timestamp)},
	{"sizeof snd_seq_event_data", sizeof(snd_seq_event_data)},
	{"offsetof snd_seq_addr.client", offsetof(snd_seq_addr, client)},
	{"offsetof snd_seq_addr.port", offsetof(snd_seq_addr, port)},
	{"offsetof snd_seq_connect.sender", offsetof(snd_seq_connect, sender)},
	{"offsetof snd_seq_connect.dest", offsetof(snd_seq_connect, dest)},
	{"offsetof snd_seq_real_time.tv_sec", offsetof(snd_seq_real_time, tv_sec)},
	{"offsetof snd_seq_real_time.tv_nsec", offsetof(snd_seq_real_time, tv_nsec)},
	{"offsetof snd_seq_ev_note.channel", offsetof(snd_seq_ev_note, channel)},
	{"offsetof snd_seq_ev_note.note", offsetof(snd_seq_ev_note, note)},
	{"offsetof snd_seq_ev_note.velocity", offsetof(snd_seq_ev_note, velocity)},
	{"offsetof snd_seq_ev_note.off_velocity", offsetof(snd_seq_ev_note, off_velocity)},
	{"offsetof snd_seq_ev_note.duration", offsetof(snd_seq_ev_note, duration)},
	{"offsetof snd_seq_ev_ctrl.channel", offsetof(snd_seq_ev_ctrl, channel)},
	{"offsetof snd_seq_ev_ctrl.param", offsetof(snd_seq_ev_ctrl, param)},
	{"offsetof snd_seq_ev_ctrl.value", offsetof(snd_seq_ev_ctrl, value)},
	{"offsetof snd_seq_ev_ext.len", offsetof(snd_seq_ev_ext, len)},
	{"offsetof snd_seq_ev_ext.ptr", offsetof(snd_seq_ev_ext, ptr)},
	{"offsetof snd_seq_queue_skew.value", offsetof(snd_seq_queue_skew, value)},
	{"offsetof snd_seq_queue_skew.base", offsetof(snd_seq_queue_skew, base)},
	{"offsetof snd_seq_ev_queue_control.queue", offsetof(snd_seq_ev_queue_control, queue)},
	{"offsetof snd_seq_ev_queue_control.pad", offsetof(snd_seq_ev_queue_control, pad)},
	{"offsetof snd_seq_ev_queue_control.param", offsetof(snd_seq_ev_queue_control, param)},
	{"offsetof snd_seq_event.type", offsetof(snd_seq_event, type)},
	{"offsetof snd_seq_event.flags", offsetof(snd_seq_event, flags)},
	{"offsetof snd_seq_event.tag", offsetof(snd_seq_event, tag)},
	{"offsetof snd_seq_event.queue", offsetof(snd_seq_event, queue)},
	{"offsetof snd_seq_event.time", offsetof(snd_seq_event, time)},
	{"offsetof snd_seq_event.source", offsetof(snd_seq_event, source)},
	{"offsetof snd_seq_event.dest", offsetof(snd_seq_event, dest)},
	{"offsetof snd_seq_event.data", offsetof(snd_seq_event, data)},
	{"offsetof snd_seq_system_info.queues", offsetof(snd_seq_system_info, queues)},
	{"offsetof snd_seq_system_info.clients", offsetof(snd_seq_system_info, clients)},
	{"offsetof snd_seq_system_info.ports", offsetof(snd_seq_system_info, ports)},
	{"offsetof snd_seq_system_info.channels", offsetof(snd_seq_system_info, channels)},
	{"offsetof snd_seq_system_info.cur_clients", offsetof(snd_seq_system_info, cur_clients)},
	{"offsetof snd_seq_system_info.cur_queues", offsetof(snd_seq_system_info, cur_queues)},
	{"offsetof snd_seq_system_info.reserved", offsetof(snd_seq_system_info, reserved)},
	{"offsetof snd_seq_running_info.client", offsetof(snd_seq_running_info, client)},
	{"offsetof snd_seq_running_info.big_endian", offsetof(snd_seq_running_info, big_endian)},
	{"offsetof snd_seq_running_info.cpu_mode", offsetof(snd_seq_running_info, cpu_mode)},
	{"offsetof snd_seq_running_info.pad", offsetof(snd_seq_running_info, pad)},
	{"offsetof snd_seq_running_info.reserved", offsetof(snd_seq_running_info, reserved)},
	{"offsetof snd_seq_client_info.client", offsetof(snd_seq_client_info, client)},
	{"offsetof snd_seq_client_info.type", offsetof(snd_seq_client_info, type)},
	{"offsetof snd_seq_client_info.name", offsetof(snd_seq_client_info, name)},
	{"offsetof snd_seq_client_info.filter", offsetof(snd_seq_client_info, filter)},
	{"offsetof snd_seq_client_info.multicast_filter", offsetof(snd_seq_client_info, multicast_filter)},
	{"offsetof snd_seq_client_info.event_filter", offsetof(snd_seq_client_info, event_filter)},
	{"offsetof snd_seq_client_info.num_ports", offsetof(snd_seq_client_info, num_ports)},
	{"offsetof snd_seq_client_info.event_lost", offsetof(snd_seq_client_info, event_lost)},
	{"offsetof snd_seq_client_info.card", offsetof(snd_seq_client_info, card)},
	{"offsetof snd_seq_client_info.pid", offsetof(snd_seq_client_info, pid)},
	{"offsetof snd_seq_client_info.reserved", offsetof(snd_seq_client_info, reserved)},
	{"offsetof snd_seq_client_pool.client", offsetof(snd_seq_client_pool, client)},
	{"offsetof snd_seq_client_pool.output_pool", offsetof(snd_seq_client_pool, output_pool)},
	{"offsetof snd_seq_client_pool.input_pool", offsetof(snd_seq_client_pool, input_pool)},
	{"offsetof snd_seq_client_pool.output_room", offsetof(snd_seq_client_pool, output_room)},
	{"offsetof snd_seq_client_pool.output_free", offsetof(snd_seq_client_pool, output_free)},
	{"offsetof snd_seq_client_pool.input_free", offsetof(snd_seq_client_pool, input_free)},
	{"offsetof snd_seq_client_pool.reserved", offsetof(snd_seq_client_pool, reserved)},
	{"offsetof snd_seq_remove_events.remove_mode", offsetof(snd_seq_remove_events, remove_mode)},
	{"offsetof snd_seq_remove_events.time", offsetof(snd_seq_remove_events, time)},
	{"offsetof snd_seq_remove_events.queue", offsetof(snd_seq_remove_events, queue)},
	{"offsetof snd_seq_remove_events.dest", offsetof(snd_seq_remove_events, dest)},
	{"offsetof snd_seq_remove_events.channel", offsetof(snd_seq_remove_events, channel)},
	{"offsetof snd_seq_remove_events.type", offsetof(snd_seq_remove_events, type)},
	{"offsetof snd_seq_remove_events.tag", offsetof(snd_seq_remove_events, tag)},
	{"offsetof snd_seq_remove_events.reserved", offsetof(snd_seq_remove_events, reserved)},
	{"offsetof snd_seq_port_info.addr", offsetof(snd_seq_port_info, addr)},
	{"offsetof snd_seq_port_info.name", offsetof(snd_seq_port_info, name)},
	{"offsetof snd_seq_port_info.capability", offsetof(snd_seq_port_info, capability)},
	{"offsetof snd_seq_port_info.type", offsetof(snd_seq_port_info, type)},
	{"offsetof snd_seq_port_info.midi_channels", offsetof(snd_seq_port_info, midi_channels)},
	{"offsetof snd_seq_port_info.midi_voices", offsetof(snd_seq_port_info, midi_voices)},
	{"offsetof snd_seq_port_info.synth_voices", offsetof(snd_seq_port_info, synth_voices)},
	{"offsetof snd_seq_port_info.read_use", offsetof(snd_seq_port_info, read_use)},
	{"offsetof snd_seq_port_info.write_use", offsetof(snd_seq_port_info, write_use)},
	{"offsetof snd_seq_port_info.kernel", offsetof(snd_seq_port_info, kernel)},
	{"offsetof snd_seq_port_info.flags", offsetof(snd_seq_port_info, flags)},
	{"offsetof snd_seq_port_info.time_queue", offsetof(snd_seq_port_info, time_queue)},
	{"offsetof snd_seq_port_info.reserved", offsetof(snd_seq_port_info, reserved)},
	{"offsetof snd_seq_queue_info.queue", offsetof(snd_seq_queue_info, queue)},
	{"offsetof snd_seq_queue_info.owner", offsetof(snd_seq_queue_info, owner)},
	{"offsetof snd_seq_queue_info.name", offsetof(snd_seq_queue_info, name)},
	{"offsetof snd_seq_queue_info.flags", offsetof(snd_seq_queue_info, flags)},
	{"offsetof snd_seq_queue_info.reserved", offsetof(snd_seq_queue_info, reserved)},
	{"offsetof snd_seq_queue_status.queue", offsetof(snd_seq_queue_status, queue)},
	{"offsetof snd_seq_queue_status.events", offsetof(snd_seq_queue_status, events)},
	{"offsetof snd_seq_queue_status.tick", offsetof(snd_seq_queue_status, tick)},
	{"offsetof snd_seq_queue_status.time", offsetof(snd_seq_queue_status, time)},
	{"offsetof snd_seq_queue_status.running", offsetof(snd_seq_queue_status, running)},
	{"offsetof snd_seq_queue_status.flags", offsetof(snd_seq_queue_status, flags)},
	{"offsetof snd_seq_queue_status.reserved", offsetof(snd_seq_queue_status, reserved)},
	{"offsetof snd_seq_queue_tempo.queue", offsetof(snd_seq_queue_tempo, queue)},
	{"offsetof snd_seq_queue_tempo.tempo", offsetof(snd_seq_queue_tempo, tempo)},
	{"offsetof snd_seq_queue_tempo.ppq", offsetof(snd_seq_queue_tempo, ppq)},
	{"offsetof snd_seq_queue_tempo.skew_value", offsetof(snd_seq_queue_tempo, skew_value)},
	{"offsetof snd_seq_queue_tempo.skew_base", offsetof(snd_seq_queue_tempo, skew_base)},
	{"offsetof snd_seq_queue_tempo.reserved", offsetof(snd_seq_queue_tempo, reserved)},
	{"offsetof snd_seq_queue_timer.queue", offsetof(snd_seq_queue_timer, queue)},
	{"offsetof snd_seq_queue_timer.type", offsetof(snd_seq_queue_timer, type)},
	{"offsetof snd_seq_queue_timer.u", offsetof(snd_seq_queue_timer, u)},
	{"offsetof snd_seq_queue_timer.u.alsa.id", offsetof(snd_seq_queue_timer, u.alsa.id)},
	{"offsetof snd_seq_queue_timer.u.alsa.resolution", offsetof(snd_seq_queue_timer, u.alsa.resolution)},
	{"offsetof snd_seq_queue_timer.reserved", offsetof(snd_seq_queue_timer, reserved)},
	{"offsetof snd_seq_queue_client.queue", offsetof(snd_seq_queue_client, queue)},
	{"offsetof snd_seq_queue_client.client", offsetof(snd_seq_queue_client, client)},
	{"offsetof snd_seq_queue_client.used", offsetof(snd_seq_queue_client, used)},
	{"offsetof snd_seq_queue_client.reserved", offsetof(snd_seq_queue_client, reserved)},
	{"offsetof snd_seq_port_subscribe.sender", offsetof(snd_seq_port_subscribe, sender)},
	{"offsetof snd_seq_port_subscribe.dest", offsetof(snd_seq_port_subscribe, dest)},
	{"offsetof snd_seq_port_subscribe.voices", offsetof(snd_seq_port_subscribe, voices)},
	{"offsetof snd_seq_port_subscribe.flags", offsetof(snd_seq_port_subscribe, flags)},
	{"offsetof snd_seq_port_subscribe.queue", offsetof(snd_seq_port_subscribe, queue)},
	{"offsetof snd_seq_port_subscribe.pad", offsetof(snd_seq_port_subscribe, pad)},
	{"offsetof snd_seq_port_subscribe.reserved", offsetof(snd_seq_port_subscribe, reserved)},
	{"offsetof snd_seq_query_subs.root", offsetof(snd_seq_query_subs, root)},
	{"offsetof snd_seq_query_subs.type", offsetof(snd_seq_query_subs, type)},
	{"offsetof snd_seq_query_subs.index", offsetof(snd_seq_query_subs, index)},
	{"offsetof snd_seq_query_subs.num_subs", offsetof(snd_seq_query_subs, num_subs)},
	{"offsetof snd_seq_query_subs.addr", offsetof(snd_seq_query_subs, addr)},
	{"offsetof snd_seq_query_subs.queue", offsetof(snd_seq_query_subs, queue)},
	{"offsetof snd_seq_query_subs.flags", offsetof(snd_seq_query_subs, flags)},
	{"offsetof snd_seq_query_subs.reserved", offsetof(snd_seq_query_subs, reserved)},
	{"SNDRV_SEQ_EVENT_NOTE", static_cast<long>(SNDRV_SEQ_EVENT_NOTE)},
	{"SNDRV_SEQ_EVENT_NOTEON", static_cast<long>(SNDRV_SEQ_EVENT_NOTEON)},
	{"SNDRV_SEQ_EVENT_NOTEOFF", static_cast<long>(SNDRV_SEQ_EVENT_NOTEOFF)},
	{"SNDRV_SEQ_EVENT_KEYPRESS", static_cast<long>(SNDRV_SEQ_EVENT_KEYPRESS)},
	{"SNDRV_SEQ_EVENT_CONTROLLER", static_cast<long>(SNDRV_SEQ_EVENT_CONTROLLER)},
	{"SNDRV_SEQ_EVENT_PGMCHANGE", static_cast<long>(SNDRV_SEQ_EVENT_PGMCHANGE)},
	{"SNDRV_SEQ_EVENT_CHANPRESS", static_cast<long>(SNDRV_SEQ_EVENT_CHANPRESS)},
	{"SNDRV_SEQ_EVENT_PITCHBEND", static_cast<long>(SNDRV_SEQ_EVENT_PITCHBEND)},
	{"SNDRV_SEQ_EVENT_CONTROL14", static_cast<long>(SNDRV_SEQ_EVENT_CONTROL14)},
	{"SNDRV_SEQ_EVENT_NONREGPARAM", static_cast<long>(SNDRV_SEQ_EVENT_NONREGPARAM)},
	{"SNDRV_SEQ_EVENT_REGPARAM", static_cast<long>(SNDRV_SEQ_EVENT_REGPARAM)},
	{"SNDRV_SEQ_EVENT_SONGPOS", static_cast<long>(SNDRV_SEQ_EVENT_SONGPOS)},
	{"SNDRV_SEQ_EVENT_SONGSEL", static_cast<long>(SNDRV_SEQ_EVENT_SONGSEL)},
	{"SNDRV_SEQ_EVENT_QFRAME", static_cast<long>(SNDRV_SEQ_EVENT_QFRAME)},
	{"SNDRV_SEQ_EVENT_TIMESIGN", static_cast<long>(SNDRV_SEQ_EVENT_TIMESIGN)},
	{"SNDRV_SEQ_EVENT_KEYSIGN", static_cast<long>(SNDRV_SEQ_EVENT_KEYSIGN)},
	{"SNDRV_SEQ_EVENT_START", static_cast<long>(SNDRV_SEQ_EVENT_START)},
	{"SNDRV_SEQ_EVENT_CONTINUE", static_cast<long>(SNDRV_SEQ_EVENT_CONTINUE)},
	{"SNDRV_SEQ_EVENT_STOP", static_cast<long>(SNDRV_SEQ_EVENT_STOP)},
	{"SNDRV_SEQ_EVENT_SETPOS_TICK", static_cast<long>(SNDRV_SEQ_EVENT_SETPOS_TICK)},
	{"SNDRV_SEQ_EVENT_SETPOS_TIME", static_cast<long>(SNDRV_SEQ_EVENT_SETPOS_TIME)},
	{"SNDRV_SEQ_EVENT_TEMPO", static_cast<long>(SNDRV_SEQ_EVENT_TEMPO)},
	{"SNDRV_SEQ_EVENT_CLOCK", static_cast<long>(SNDRV_SEQ_EVENT_CLOCK)},
	{"SNDRV_SEQ_EVENT_TICK", static_cast<long>(SNDRV_SEQ_EVENT_TICK)},
	{"SNDRV_SEQ_EVENT_QUEUE_SKEW", static_cast<long>(SNDRV_SEQ_EVENT_QUEUE_SKEW)},
	{"SNDRV_SEQ_EVENT_TUNE_REQUEST", static_cast<long>(SNDRV_SEQ_EVENT_TUNE_REQUEST)},
	{"SNDRV_SEQ_EVENT_RESET", static_cast<long>(SNDRV_SEQ_EVENT_RESET)},
	{"SNDRV_SEQ_EVENT_SENSING", static_cast<long>(SNDRV_SEQ_EVENT_SENSING)},
	{"SNDRV_SEQ_EVENT_ECHO", static_cast<long>(SNDRV_SEQ_EVENT_ECHO)},
	{"SNDRV_SEQ_EVENT_PORT_START", static_cast<long>(SNDRV_SEQ_EVENT_PORT_START)},
	{"SNDRV_SEQ_EVENT_PORT_EXIT", static_cast<long>(SNDRV_SEQ_EVENT_PORT_EXIT)},
	{"SNDRV_SEQ_EVENT_PORT_CHANGE", static_cast<long>(SNDRV_SEQ_EVENT_PORT_CHANGE)},
	{"SNDRV_SEQ_EVENT_PORT_SUBSCRIBED", static_cast<long>(SNDRV_SEQ_EVENT_PORT_SUBSCRIBED)},
	{"SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED", static_cast<long>(SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED)},
	{"SNDRV_SEQ_EVENT_SYSEX", static_cast<long>(SNDRV_SEQ_EVENT_SYSEX)},
	{"SNDRV_SEQ_EVENT_BOUNCE", static_cast<long>(SNDRV_SEQ_EVENT_BOUNCE)},
	{"SNDRV_SEQ_EVENT_NONE", static_cast<long>(SNDRV_SEQ_EVENT_NONE)},
	{"SNDRV_SEQ_TIME_STAMP_TICK", static_cast<long>(SNDRV_SEQ_TIME_STAMP_TICK)},
	{"SNDRV_SEQ_TIME_STAMP_REAL", static_cast<long>(SNDRV_SEQ_TIME_STAMP_REAL)},
	{"SNDRV_SEQ_TIME_STAMP_MASK", static_cast<long>(SNDRV_SEQ_TIME_STAMP_MASK)},
	{"SNDRV_SEQ_TIME_MODE_ABS", static_cast<long>(SNDRV_SEQ_TIME_MODE_ABS)},
	{"SNDRV_SEQ_TIME_MODE_REL", static_cast<long>(SNDRV_SEQ_TIME_MODE_REL)},
	{"SNDRV_SEQ_TIME_MODE_MASK", static_cast<long>(SNDRV_SEQ_TIME_MODE_MASK)},
	{"SNDRV_SEQ_EVENT_LENGTH_FIXED", static_cast<long>(SNDRV_SEQ_EVENT_LENGTH_FIXED)},
	{"SNDRV_SEQ_EVENT_LENGTH_VARIABLE", static_cast<long>(SNDRV_SEQ_EVENT_LENGTH_VARIABLE)},
	{"SNDRV_SEQ_EVENT_LENGTH_VARUSR", static_cast<long>(SNDRV_SEQ_EVENT_LENGTH_VARUSR)},
	{"SNDRV_SEQ_EVENT_LENGTH_MASK", static_cast<long>(SNDRV_SEQ_EVENT_LENGTH_MASK)},
	{"SNDRV_SEQ_QUEUE_DIRECT", static_cast<long>(SNDRV_SEQ_QUEUE_DIRECT)},
	{"SNDRV_SEQ_CLIENT_SYSTEM", static_cast<long>(SNDRV_SEQ_CLIENT_SYSTEM)},
	{"SNDRV_SEQ_PORT_SYSTEM_TIMER", static_cast<long>(SNDRV_SEQ_PORT_SYSTEM_TIMER)},
	{"SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE", static_cast<long>(SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE)},
	{"USER_CLIENT", static_cast<long>(USER_CLIENT)},
	{"KERNEL_CLIENT", static_cast<long>(KERNEL_CLIENT)},
	{"SNDRV_SEQ_FILTER_USE_EVENT", static_cast<long>(SNDRV_SEQ_FILTER_USE_EVENT)},
	{"SNDRV_SEQ_PORT_CAP_READ", static_cast<long>(SNDRV_SEQ_PORT_CAP_READ)},
	{"SNDRV_SEQ_PORT_CAP_WRITE", static_cast<long>(SNDRV_SEQ_PORT_CAP_WRITE)},
	{"SNDRV_SEQ_PORT_CAP_SYNC_READ", static_cast<long>(SNDRV_SEQ_PORT_CAP_SYNC_READ)},
	{"SNDRV_SEQ_PORT_CAP_SYNC_WRITE", static_cast<long>(SNDRV_SEQ_PORT_CAP_SYNC_WRITE)},
	{"SNDRV_SEQ_PORT_CAP_DUPLEX", static_cast<long>(SNDRV_SEQ_PORT_CAP_DUPLEX)},
	{"SNDRV_SEQ_PORT_CAP_SUBS_READ", static_cast<long>(SNDRV_SEQ_PORT_CAP_SUBS_READ)},
	{"SNDRV_SEQ_PORT_CAP_SUBS_WRITE", static_cast<long>(SNDRV_SEQ_PORT_CAP_SUBS_WRITE)},
	{"SNDRV_SEQ_PORT_CAP_NO_EXPORT", static_cast<long>(SNDRV_SEQ_PORT_CAP_NO_EXPORT)},
	{"SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC", static_cast<long>(SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC)},
	{"SNDRV_SEQ_PORT_FLG_GIVEN_PORT", static_cast<long>(SNDRV_SEQ_PORT_FLG_GIVEN_PORT)},
	{"SNDRV_SEQ_PORT_FLG_TIMESTAMP", static_cast<long>(SNDRV_SEQ_PORT_FLG_TIMESTAMP)},
	{"SNDRV_SEQ_PORT_FLG_TIME_REAL", static_cast<long>(SNDRV_SEQ_PORT_FLG_TIME_REAL)},
	{"SNDRV_SEQ_PORT_SUBS_EXCLUSIVE", static_cast<long>(SNDRV_SEQ_PORT_SUBS_EXCLUSIVE)},
	{"SNDRV_SEQ_PORT_SUBS_TIMESTAMP", static_cast<long>(SNDRV_SEQ_PORT_SUBS_TIMESTAMP)},
	{"SNDRV_SEQ_PORT_SUBS_TIME_REAL", static_cast<long>(SNDRV_SEQ_PORT_SUBS_TIME_REAL)},
	{"SNDRV_SEQ_QUERY_SUBS_READ", static_cast<long>(SNDRV_SEQ_QUERY_SUBS_READ)},
	{"SNDRV_SEQ_QUERY_SUBS_WRITE", static_cast<long>(SNDRV_SEQ_QUERY_SUBS_WRITE)},
	{"SNDRV_SEQ_TIMER_ALSA", static_cast<long>(SNDRV_SEQ_TIMER_ALSA)},
	{"SNDRV_SEQ_REMOVE_INPUT", static_cast<long>(SNDRV_SEQ_REMOVE_INPUT)},
	{"SNDRV_SEQ_REMOVE_OUTPUT", static_cast<long>(SNDRV_SEQ_REMOVE_OUTPUT)},
	{"SNDRV_SEQ_REMOVE_DEST", static_cast<long>(SNDRV_SEQ_REMOVE_DEST)},
	{"SNDRV_SEQ_REMOVE_DEST_CHANNEL", static_cast<long>(SNDRV_SEQ_REMOVE_DEST_CHANNEL)},
	{"SNDRV_SEQ_REMOVE_TIME_BEFORE", static_cast<long>(SNDRV_SEQ_REMOVE_TIME_BEFORE)},
	{"SNDRV_SEQ_REMOVE_TIME_AFTER", static_cast<long>(SNDRV_SEQ_REMOVE_TIME_AFTER)},
	{"SNDRV_SEQ_REMOVE_TIME_TICK", static_cast<long>(SNDRV_SEQ_REMOVE_TIME_TICK)},
	{"SNDRV_SEQ_REMOVE_EVENT_TYPE", static_cast<long>(SNDRV_SEQ_REMOVE_EVENT_TYPE)},
	{"SNDRV_SEQ_REMOVE_IGNORE_OFF", static_cast<long>(SNDRV_SEQ_REMOVE_IGNORE_OFF)},
	{"SNDRV_SEQ_REMOVE_TAG_MATCH", static_cast<long>(SNDRV_SEQ_REMOVE_TAG_MATCH)},
};

struct ioctl_word {
	const char *name;
	uint32_t word;
};

const ioctl_word our_ioctls[] = {
	{"SNDRV_SEQ_IOCTL_PVERSION", SNDRV_SEQ_IOCTL_PVERSION},
	{"SNDRV_SEQ_IOCTL_CLIENT_ID", SNDRV_SEQ_IOCTL_CLIENT_ID},
	{"SNDRV_SEQ_IOCTL_SYSTEM_INFO", SNDRV_SEQ_IOCTL_SYSTEM_INFO},
	{"SNDRV_SEQ_IOCTL_RUNNING_MODE", SNDRV_SEQ_IOCTL_RUNNING_MODE},
	{"SNDRV_SEQ_IOCTL_GET_CLIENT_INFO", SNDRV_SEQ_IOCTL_GET_CLIENT_INFO},
	{"SNDRV_SEQ_IOCTL_SET_CLIENT_INFO", SNDRV_SEQ_IOCTL_SET_CLIENT_INFO},
	{"SNDRV_SEQ_IOCTL_CREATE_PORT", SNDRV_SEQ_IOCTL_CREATE_PORT},
	{"SNDRV_SEQ_IOCTL_DELETE_PORT", SNDRV_SEQ_IOCTL_DELETE_PORT},
	{"SNDRV_SEQ_IOCTL_GET_PORT_INFO", SNDRV_SEQ_IOCTL_GET_PORT_INFO},
	{"SNDRV_SEQ_IOCTL_SET_PORT_INFO", SNDRV_SEQ_IOCTL_SET_PORT_INFO},
	{"SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT", SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT},
	{"SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT", SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT},
	{"SNDRV_SEQ_IOCTL_CREATE_QUEUE", SNDRV_SEQ_IOCTL_CREATE_QUEUE},
	{"SNDRV_SEQ_IOCTL_DELETE_QUEUE", SNDRV_SEQ_IOCTL_DELETE_QUEUE},
	{"SNDRV_SEQ_IOCTL_GET_QUEUE_INFO", SNDRV_SEQ_IOCTL_GET_QUEUE_INFO},
	{"SNDRV_SEQ_IOCTL_SET_QUEUE_INFO", SNDRV_SEQ_IOCTL_SET_QUEUE_INFO},
	{"SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE", SNDRV_SEQ_IOCTL_GET_NAMED_QUEUE},
	{"SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS", SNDRV_SEQ_IOCTL_GET_QUEUE_STATUS},
	{"SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO", SNDRV_SEQ_IOCTL_GET_QUEUE_TEMPO},
	{"SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO", SNDRV_SEQ_IOCTL_SET_QUEUE_TEMPO},
	{"SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER", SNDRV_SEQ_IOCTL_GET_QUEUE_TIMER},
	{"SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER", SNDRV_SEQ_IOCTL_SET_QUEUE_TIMER},
	{"SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT", SNDRV_SEQ_IOCTL_GET_QUEUE_CLIENT},
	{"SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT", SNDRV_SEQ_IOCTL_SET_QUEUE_CLIENT},
	{"SNDRV_SEQ_IOCTL_GET_CLIENT_POOL", SNDRV_SEQ_IOCTL_GET_CLIENT_POOL},
	{"SNDRV_SEQ_IOCTL_SET_CLIENT_POOL", SNDRV_SEQ_IOCTL_SET_CLIENT_POOL},
	{"SNDRV_SEQ_IOCTL_REMOVE_EVENTS", SNDRV_SEQ_IOCTL_REMOVE_EVENTS},
	{"SNDRV_SEQ_IOCTL_QUERY_SUBS", SNDRV_SEQ_IOCTL_QUERY_SUBS},
	{"SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION", SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION},
	{"SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT", SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT},
	{"SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT", SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT},
};

std::map<std::string, long>
published(void)
{
	std::map<std::string, long> m;
	for (size_t i = 0; i < hrw_abi_ref_count; i++)
		m[hrw_abi_ref[i].name] = hrw_abi_ref[i].value;
	return m;
}

TEST(AbiTest, LayoutConstantsAndCommandWordsMatchThePublishedHeader)
{
	const std::map<std::string, long> ref = published();

	for (const hrw_abi_entry &e : ours) {
		auto it = ref.find(e.name);
		ASSERT_NE(it, ref.end()) << e.name << " missing from the published table";
		EXPECT_EQ(e.value, it->second) << e.name;
	}

	for (const ioctl_word &w : our_ioctls) {
		SCOPED_TRACE(w.name);
		auto it = ref.find(w.name);
		ASSERT_NE(it, ref.end());
		const uint32_t linux_word = static_cast<uint32_t>(it->second);
		const bool linux_write = linux_word & (1u << 30);
		const bool linux_read = linux_word & (1u << 31);
		EXPECT_EQ(w.word & 0xffffu, linux_word & 0xffffu) << "group and number";
		EXPECT_EQ((w.word >> 16) & 0x1fffu, (linux_word >> 16) & 0x3fffu) << "size";
		EXPECT_EQ((w.word & (1u << 31)) != 0, linux_write) << "copy in";
		EXPECT_EQ((w.word & (1u << 30)) != 0, linux_read) << "copy out";
		EXPECT_EQ(w.word & 0x20000000u, 0u) << "no-data bit on a word with data";
	}
}

}  // namespace

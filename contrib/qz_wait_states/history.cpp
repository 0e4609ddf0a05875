/*-------------------------------------------------------------------------
 *
 * history.cpp
 *		A history of the shared table, one sample per interval, kept by a
 *		background worker of the module in a byte ring in shared memory and
 *		in a file that survives a crash of the server.
 *
 * Every qz_wait_states.history_interval seconds the worker copies the
 * shared table under its lock in shared mode, taken only conditionally: a
 * busy lock makes it try again shortly, and the sample then covers a longer
 * interval; it never waits on the lock that the flushes of every process
 * take.  Outside the lock it subtracts the previous copy and writes one
 * sample into the ring: the history_top keys with the most wait time in the
 * interval, each with its calls, total, the interval's longest and
 * shortest wait where the record tells them and the non-empty buckets of
 * its histogram's difference, and for the other keys their calls and
 * totals per backend type and wait event, so that sums per event and per
 * class are those of the table.
 *
 * Each copy also holds every key's wait time so far: its record's total
 * and the time of the key's waits that processes published and have not
 * merged, those in progress up to the copy (in_progress.cpp), read in the
 * same hold of the lock as the record.  The growth of that figure between
 * two copies is the time waited inside the interval, wait_time: a long
 * wait counts in every interval it spans, not in the one where it ends.
 *
 * A record is the same in both copies when its key and its entry time
 * (first_seen) agree; then its waits in the interval are the difference.  A
 * record found only in the second copy entered the table inside the
 * interval: all its waits are the interval's, and if its key was there
 * before, it was evicted and came back, losing the waits between the first
 * copy and its eviction.  After a reset inside the interval, the interval's
 * waits are those since the reset.  Such samples are marked; no figure is
 * ever negative.
 *
 * The ring: samples of variable length laid end to end in a fixed number of
 * bytes (qz_wait_states.history_memory), each whole in one piece; one that
 * does not fit before the end of the bytes goes to their start, and the
 * oldest samples make room.  A sample never changes once written.  Its
 * place is a position that only grows (the byte offset is the position
 * modulo the ring's bytes), and its number (seq) tells whether it is still
 * held, so a reader can let go of the lock between two pieces of a copy
 * and find where it was.  The ring's lock: the worker takes it exclusively
 * to drop the oldest samples and then to publish a new one, which it
 * copies into the ring between the two, outside the lock, into bytes that
 * no sample held any longer refers to; readers take it in shared mode to
 * copy a piece of a sample of at most HISTORY_READ_CHUNK bytes.
 *
 * The file mirrors the ring byte for byte: the worker writes each sample
 * there when it takes it, with the ring's bounds before it, so that a crash
 * or an immediate stop loses at most the sample being written.  See "The
 * history file" below.
 *
 * contrib/qz_wait_states/history.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C"
{
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_type_d.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "pgstat.h"
#include "port/pg_crc32c.h"
#include "portability/instr_time.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/fd.h"
#include "storage/latch.h"
#include "storage/shmem.h"
#include "tcop/tcopprot.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PGDLLEXPORT void qzws_history_main(Datum main_arg);

PG_FUNCTION_INFO_V1(qz_wait_states_history);
}

/* Settings */
int			qzws_history_interval = 60;
static int	qzws_history_size = 1440;
static int	qzws_history_top = 100;
static int	qzws_history_memory = 8192;	/* kB */

/* Set when the server started with history off: then it has no ring */
static bool history_off_at_start = false;

/*
 * Rows for the other keys in one sample, per backend type and wait event.
 * Few pairs wait in any interval; should more, those with the least time
 * are left out.
 */
#define HISTORY_REST_SLOTS	128

/*
 * A kept key's figures in one interval, as the sampler makes them and
 * readers use them.  In a sample they are packed (see "Rows in a sample").
 */
struct HistoryKept
{
	WaitStateScope scope;		/* InvalidOid both unless HK_SCOPED */
	WaitStateKey key;
	int64		calls;
	double		total_time;		/* msec */
	double		max_time;		/* msec, if HK_MAX_KNOWN */
	double		min_time;		/* msec, if HK_MIN_KNOWN */
	double		wait_time;		/* msec waited inside the interval */
	uint32		flags;
	uint64		buckets;		/* the non-empty ones, if HK_HIST_KNOWN */
	uint32		hist[QZWS_HIST_BUCKETS + 1];
};

#define HK_MAX_KNOWN	0x1
#define HK_HIST_KNOWN	0x2
#define HK_MIN_KNOWN	0x4
#define HK_SCOPED		0x8		/* of a database or a role */
#define HK_FLAGS		(HK_MAX_KNOWN | HK_HIST_KNOWN | HK_MIN_KNOWN | HK_SCOPED)

/* Bits of the buckets that exist: the 32 and the waits of no bucket */
#define HK_BUCKETS		((UINT64CONST(1) << (QZWS_HIST_BUCKETS + 1)) - 1)

/* The other keys' figures of one backend type and wait event */
struct HistoryRest
{
	uint32		wait_event_info;
	int32		backend_type;
	int64		calls;
	double		total_time;
	double		wait_time;		/* msec waited inside the interval */
};

/*
 * Rows in a sample
 *
 * Rows are packed one after the other, in the machine's byte order and
 * with no alignment, so that a sample of 100 keys takes about 5 kB, not
 * 20: a kept row is the 8-byte query id, the 4-byte wait event code, the
 * backend type and the flags in a byte each, total_time and wait_time as
 * 8-byte doubles, then as unsigned LEB128 numbers its calls, min_time in
 * nanoseconds, max_time in nanoseconds if HK_MAX_KNOWN, and if
 * HK_HIST_KNOWN the bit set of its non-empty buckets (the 32 and the waits
 * of no bucket, bit 32) followed by their counts in the order of the
 * buckets, and if HK_SCOPED its database and role (dbid, userid).
 * Durations are whole nanoseconds (wait_stats.cpp), so
 * nanoseconds carry them exactly.  A rest row is the code, the backend
 * type in a byte, total_time and wait_time, then its calls as LEB128.  A
 * key waits in a few buckets in an interval: a kept row takes 50 to 60
 * bytes, a rest row about 24.
 */
#define KEPT_MAX_BYTES	(8 + 4 + 1 + 1 + 8 + 8 + 10 * 3 + 5 + (QZWS_HIST_BUCKETS + 1) * 5 + 2 * 5)
#define REST_MAX_BYTES	(4 + 1 + 8 + 8 + 10)

static inline char *
put_varint(char *p, uint64 v)
{
	while (v >= 0x80)
	{
		*p++ = (char) ((v & 0x7F) | 0x80);
		v >>= 7;
	}
	*p++ = (char) v;
	return p;
}

static inline char *
put_bytes(char *p, const void *v, size_t n)
{
	memcpy(p, v, n);
	return p + n;
}

/* A reader of packed rows that fails, rather than read past their end */
struct RowReader
{
	const char *p;
	const char *end;
	bool		ok;
};

static inline uint64
get_varint(RowReader *r)
{
	uint64		v = 0;

	for (int shift = 0; shift < 64; shift += 7)
	{
		uint8		b;

		if (r->p >= r->end)
			break;
		b = (uint8) *r->p++;
		if (shift == 63 && b > 1)
			break;
		v |= (uint64) (b & 0x7F) << shift;
		if ((b & 0x80) == 0)
			return v;
	}
	r->ok = false;
	return 0;
}

static inline void
get_bytes(RowReader *r, void *v, size_t n)
{
	if (r->end - r->p < (ptrdiff_t) n)
	{
		r->ok = false;
		memset(v, 0, n);
		return;
	}
	memcpy(v, r->p, n);
	r->p += n;
}

static inline uint64
ms_to_ns(double ms)
{
	return ms > 0 ? (uint64) llround(ms * NS_PER_MS) : 0;
}

static inline double
ns_to_ms(uint64 ns)
{
	return (double) ns / NS_PER_MS;
}

/* Pack a kept row at p; returns the end */
static char *
put_kept(char *p, const HistoryKept *k)
{
	uint8		bt = (uint8) k->key.backend_type;
	uint8		flags = (uint8) k->flags;

	p = put_bytes(p, &k->key.queryid, 8);
	p = put_bytes(p, &k->key.wait_event_info, 4);
	p = put_bytes(p, &bt, 1);
	p = put_bytes(p, &flags, 1);
	p = put_bytes(p, &k->total_time, 8);
	p = put_bytes(p, &k->wait_time, 8);
	p = put_varint(p, (uint64) k->calls);
	p = put_varint(p, ms_to_ns(k->min_time));
	if (k->flags & HK_MAX_KNOWN)
		p = put_varint(p, ms_to_ns(k->max_time));
	if (k->flags & HK_HIST_KNOWN)
	{
		p = put_varint(p, k->buckets);
		for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
			if (k->buckets & (UINT64CONST(1) << b))
				p = put_varint(p, k->hist[b]);
	}
	if (k->flags & HK_SCOPED)
	{
		p = put_varint(p, k->scope.dbid);
		p = put_varint(p, k->scope.userid);
	}
	return p;
}

/*
 * Unpack a kept row, checking what a damaged file could hold; false if it
 * does not check out.
 */
static bool
get_kept(RowReader *r, HistoryKept *k)
{
	uint8		bt = 0;
	uint8		flags = 0;
	uint64		calls;

	memset(k, 0, sizeof(*k));
	get_bytes(r, &k->key.queryid, 8);
	get_bytes(r, &k->key.wait_event_info, 4);
	get_bytes(r, &bt, 1);
	get_bytes(r, &flags, 1);
	get_bytes(r, &k->total_time, 8);
	get_bytes(r, &k->wait_time, 8);
	k->key.backend_type = bt;
	k->flags = flags;
	calls = get_varint(r);
	k->calls = (int64) calls;
	k->min_time = ns_to_ms(get_varint(r));
	if (flags & HK_MAX_KNOWN)
		k->max_time = ns_to_ms(get_varint(r));
	if (flags & HK_HIST_KNOWN)
	{
		k->buckets = get_varint(r);
		if (k->buckets & ~HK_BUCKETS)
			return false;
		for (int b = 0; b <= QZWS_HIST_BUCKETS && r->ok; b++)
			if (k->buckets & (UINT64CONST(1) << b))
			{
				uint64		c = get_varint(r);

				if (c > PG_UINT32_MAX)
					return false;
				k->hist[b] = (uint32) c;
			}
	}
	if (flags & HK_SCOPED)
	{
		uint64		dbid = get_varint(r);
		uint64		userid = get_varint(r);

		if (dbid > PG_UINT32_MAX || userid > PG_UINT32_MAX)
			return false;
		k->scope.dbid = (Oid) dbid;
		k->scope.userid = (Oid) userid;
	}
	return r->ok && bt < BACKEND_NUM_TYPES && (flags & ~HK_FLAGS) == 0 &&
		calls <= (uint64) PG_INT64_MAX && k->total_time >= 0 && k->wait_time >= 0;
}

static char *
put_rest(char *p, const HistoryRest *rr)
{
	uint8		bt = (uint8) rr->backend_type;

	p = put_bytes(p, &rr->wait_event_info, 4);
	p = put_bytes(p, &bt, 1);
	p = put_bytes(p, &rr->total_time, 8);
	p = put_bytes(p, &rr->wait_time, 8);
	return put_varint(p, (uint64) rr->calls);
}

static bool
get_rest(RowReader *r, HistoryRest *rr)
{
	uint8		bt = 0;
	uint64		calls;

	memset(rr, 0, sizeof(*rr));
	get_bytes(r, &rr->wait_event_info, 4);
	get_bytes(r, &bt, 1);
	get_bytes(r, &rr->total_time, 8);
	get_bytes(r, &rr->wait_time, 8);
	calls = get_varint(r);
	rr->backend_type = bt;
	rr->calls = (int64) calls;
	return r->ok && bt < BACKEND_NUM_TYPES && calls <= (uint64) PG_INT64_MAX &&
		rr->total_time >= 0 && rr->wait_time >= 0;
}


/*
 * One sample: this header, its kept rows, then its rest rows, packed,
 * length bytes in all with zeros up to a multiple of 8.  A length of 0 where a sample would start marks the end of a lap
 * of the ring: the next sample is at its start.  crc is the CRC-32C of the
 * sample's bytes after it; seq and pos say which sample it is and where.
 */
struct HistorySample
{
	uint32		length;
	pg_crc32c	crc;
	int64		seq;
	uint64		pos;
	TimestampTz start;			/* the previous copy of the table */
	TimestampTz end;			/* this copy */
	int64		evictions;		/* eviction passes in the interval */
	int32		nkept;
	int32		nrest;
	uint32		flags;
	int32		pad;			/* zero: the layout has no holes */
};

#define HS_RESET			0x1	/* a reset inside the interval */

static_assert(sizeof(HistorySample) == 64, "HistorySample has no padding");

/* A reader of a sample's rows */
static inline RowReader
sample_rows(const HistorySample *s)
{
	RowReader	r;

	r.p = (const char *) (s + 1);
	r.end = (const char *) s + s->length;
	r.ok = true;
	return r;
}

/* The ring, found by the name "qz_wait_states history" */
struct HistoryShared
{
	LWLock	   *lock;			/* protects the fields below */
	int64		oldest;			/* seq of the oldest sample held */
	int64		next;			/* seq of the next sample: next - oldest held */
	uint64		head;			/* position of the oldest sample */
	uint64		newest;			/* position of the newest sample */
	uint64		tail;			/* position after the newest sample */
	/* set at start, then only read */
	uint64		capacity;		/* bytes of the ring, a multiple of 8 */
	int32		max_samples;	/* qz_wait_states.history_size */
	int32		top;			/* qz_wait_states.history_top */
	/* the worker's alone, not locked: does the file mirror the ring? */
	bool		file_current;
	/* capacity bytes of samples follow */
};

static HistoryShared *history = NULL;

/* What a reader copies under one hold of the ring's lock, at most */
#define HISTORY_READ_CHUNK	(64 * 1024)

static Size
ring_size(void)
{
	if (history_off_at_start)
		return 0;
	return (Size) qzws_history_memory * 1024;
}

static inline char *
ring_data(void)
{
	return (char *) history + MAXALIGN(sizeof(HistoryShared));
}

static inline HistorySample *
sample_at(uint64 pos)
{
	return (HistorySample *) (ring_data() + pos % history->capacity);
}

/*
 * The position of the sample after the one at pos, of length bytes, in a
 * ring (or the file's copy of one) of capacity bytes at data.
 */
static inline uint64
next_pos(const char *data, uint64 capacity, uint64 pos, uint32 length)
{
	uint64		p = pos + length;
	uint64		off = p % capacity;

	if (off != 0 && *(const uint32 *) (data + off) == 0)
		p += capacity - off;
	return p;
}

/* The CRC of a sample built in place */
static pg_crc32c
sample_crc(const HistorySample *s)
{
	pg_crc32c	crc;

	INIT_CRC32C(crc);
	COMP_CRC32C(crc, (const char *) s + offsetof(HistorySample, seq),
				s->length - offsetof(HistorySample, seq));
	FIN_CRC32C(crc);
	return crc;
}

/* History cannot be turned on by a reload when the server has no ring. */
static bool
check_history_interval(int *newval, void **extra, GucSource source)
{
	if (history_off_at_start && *newval != 0 && process_shared_preload_libraries_done)
	{
		GUC_check_errdetail("The server started with history off; turning it on needs a restart.");
		return false;
	}
	return true;
}

/*
 * The settings, and the worker when history is on at start.  Called from
 * _PG_init while preloading.
 */
void
qzws_history_init(void)
{
	BackgroundWorker worker;

	DefineCustomIntVariable("qz_wait_states.history_interval",
							"Sets the interval between two samples of the history of qz_wait_states.",
							"0 turns the history off.",
							&qzws_history_interval,
							60,
							0,
							86400,
							PGC_SIGHUP,
							GUC_UNIT_S,
							check_history_interval,
							NULL,
							NULL);

	DefineCustomIntVariable("qz_wait_states.history_size",
							"Sets the number of samples the history of qz_wait_states keeps.",
							"The history keeps fewer when its memory is full.",
							&qzws_history_size,
							1440,
							1,
							1000000,
							PGC_POSTMASTER,
							0,
							NULL,
							NULL,
							NULL);

	DefineCustomIntVariable("qz_wait_states.history_top",
							"Sets the number of wait states each sample of the history keeps with the most wait time.",
							NULL,
							&qzws_history_top,
							100,
							1,
							100000,
							PGC_POSTMASTER,
							0,
							NULL,
							NULL,
							NULL);

	DefineCustomIntVariable("qz_wait_states.history_memory",
							"Sets the shared memory that holds the history of qz_wait_states.",
							NULL,
							&qzws_history_memory,
							8192,
							64,
							MAX_KILOBYTES,
							PGC_POSTMASTER,
							GUC_UNIT_KB,
							NULL,
							NULL,
							NULL);

	history_off_at_start = qzws_history_interval == 0;
	if (history_off_at_start)
		return;

	memset(&worker, 0, sizeof(worker));
	worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
	worker.bgw_start_time = BgWorkerStart_ConsistentState;
	worker.bgw_restart_time = 10;
	strlcpy(worker.bgw_library_name, "qz_wait_states", BGW_MAXLEN);
	strlcpy(worker.bgw_function_name, "qzws_history_main", BGW_MAXLEN);
	strlcpy(worker.bgw_name, "qz_wait_states history", BGW_MAXLEN);
	strlcpy(worker.bgw_type, "qz_wait_states history", BGW_MAXLEN);
	RegisterBackgroundWorker(&worker);
}

/* shmem_request_hook's part: the ring and its lock */
void
qzws_history_shmem_request(void)
{
	if (history_off_at_start)
		return;
	RequestAddinShmemSpace(ring_size());
	RequestNamedLWLockTranche("qz_wait_states history", 1);
}

/* shmem_startup_hook's part, under AddinShmemInitLock */
void
qzws_history_shmem_startup(bool created)
{
	bool		found;

	if (history_off_at_start)
		return;
	history = (HistoryShared *) ShmemInitStruct("qz_wait_states history",
												ring_size(), &found);
	if (!found)
	{
		history->lock = &(GetNamedLWLockTranche("qz_wait_states history"))->lock;
		history->oldest = 0;
		history->next = 0;
		history->head = 0;
		history->newest = 0;
		history->tail = 0;
		history->capacity = (ring_size() - MAXALIGN(sizeof(HistoryShared))) & ~UINT64CONST(7);
		history->max_samples = qzws_history_size;
		history->top = qzws_history_top;
		history->file_current = false;
	}
}

/* Bytes of shared memory the ring takes, 0 with history off */
Size
qzws_history_bytes(void)
{
	return history ? ring_size() : 0;
}

/* Start of the oldest sample and end of the newest; false if none */
bool
qzws_history_bounds(TimestampTz *start, TimestampTz *end)
{
	bool		any = false;

	if (history == NULL)
		return false;
	LWLockAcquire(history->lock, LW_SHARED);
	if (history->next > history->oldest)
	{
		*start = sample_at(history->head)->start;
		*end = sample_at(history->newest)->end;
		any = true;
	}
	LWLockRelease(history->lock);
	return any;
}

/*
 * Where a sample of length bytes goes after the newest, the ring's lock
 * held exclusively: drop the oldest samples whose bytes it, or the mark of
 * a lap's end before it, would take.  Returns its position.
 */
static uint64
ring_make_room(uint32 length)
{
	uint64		at = history->tail;
	uint64		off = at % history->capacity;
	uint64		end;

	if (off != 0 && history->capacity - off < length)
		at += history->capacity - off;	/* to the start of the next lap */
	end = at + length;
	while (history->next > history->oldest && history->head + history->capacity < end)
	{
		HistorySample *s = sample_at(history->head);

		history->oldest++;
		history->head = history->next > history->oldest ?
			next_pos(ring_data(), history->capacity, history->head, s->length) : at;
	}
	/* and to keep at most history_size samples */
	if (history->next - history->oldest >= history->max_samples)
	{
		HistorySample *s = sample_at(history->head);

		history->oldest++;
		history->head = history->next > history->oldest ?
			next_pos(ring_data(), history->capacity, history->head, s->length) : at;
	}
	if (history->next == history->oldest)
		history->head = at;
	return at;
}

/*
 * Put a sample built in local memory into the ring: room first, then the
 * copy outside the lock into bytes no held sample refers to, then publish.
 * Sets the sample's seq, pos and CRC.  The worker is the only writer.
 * Returns the longest hold of the lock, in ms.
 */
static double
ring_append(HistorySample *s)
{
	uint64		at;
	uint64		off;
	instr_time	held;
	instr_time	released;
	double		hold_ms;

	LWLockAcquire(history->lock, LW_EXCLUSIVE);
	INSTR_TIME_SET_CURRENT(held);
	at = ring_make_room(s->length);
	LWLockRelease(history->lock);
	INSTR_TIME_SET_CURRENT(released);
	INSTR_TIME_SUBTRACT(released, held);
	hold_ms = INSTR_TIME_GET_MILLISEC(released);

	s->seq = history->next;
	s->pos = at;
	s->crc = sample_crc(s);
	off = history->tail % history->capacity;
	if (at != history->tail && off != 0)
		*(uint32 *) (ring_data() + off) = 0;	/* the end of a lap */
	memcpy(ring_data() + at % history->capacity, s, s->length);

	LWLockAcquire(history->lock, LW_EXCLUSIVE);
	INSTR_TIME_SET_CURRENT(held);
	if (history->next == history->oldest)
		history->head = at;
	history->newest = at;
	history->tail = at + s->length;
	history->next++;
	LWLockRelease(history->lock);
	INSTR_TIME_SET_CURRENT(released);
	INSTR_TIME_SUBTRACT(released, held);
	return Max(hold_ms, INSTR_TIME_GET_MILLISEC(released));
}

/*
 * The sampler
 */

/*
 * A copy of the shared table, its records sorted by key, with each key's
 * wait time so far: the record's total and the time of the key's published
 * waits (in_progress.cpp), copied in the same hold of the lock as the
 * record.  Keys with published waits and no record have a record of no
 * calls here, with the waits of the first hold, as qz_wait_states_live()
 * shows them.
 */
struct TableCopy
{
	char	   *entries;		/* room for qzws_max elements of element_size(),
								 * and for the keys of the published waits */
	double	   *wait;			/* each entry's wait time so far, msec */
	WaitStateEntry **sorted;
	PublishedReading pub;		/* the published waits of its holds */
	int32		n;
	TimestampTz at;
	TimestampTz stats_reset;
	int64		dealloc;
	double		lock_ms;		/* the copy's longest hold of the lock */
	bool		valid;
};

/* A key's figures in the interval, before the top is chosen */
struct Diff
{
	const WaitStateEntry *now;
	const WaitStateEntry *before;	/* the same record in the previous copy */
	int64		calls;
	double		total;
	double		wait;
};

static inline int
key_cmp(const WaitStateKey *a, const WaitStateKey *b)
{
	if (a->queryid != b->queryid)
		return a->queryid < b->queryid ? -1 : 1;
	if (a->wait_event_info != b->wait_event_info)
		return a->wait_event_info < b->wait_event_info ? -1 : 1;
	if (a->backend_type != b->backend_type)
		return a->backend_type < b->backend_type ? -1 : 1;
	return 0;
}

/* The order of the records of a copy: by key, then by database and role */
static inline int
entry_cmp(const WaitStateEntry *a, const WaitStateEntry *b)
{
	int			c = key_cmp(&a->key, &b->key);
	WaitStateScope sa;
	WaitStateScope sb;

	if (c != 0 || !qzws_track_database_user)
		return c;
	sa = entry_scope(a);
	sb = entry_scope(b);
	if (sa.dbid != sb.dbid)
		return sa.dbid < sb.dbid ? -1 : 1;
	if (sa.userid != sb.userid)
		return sa.userid < sb.userid ? -1 : 1;
	return 0;
}

/* Room of a copy: the records, and a key per published wait */
static Size
copy_room(void)
{
	return add_size(qzws_max, mul_size(2, qzws_published_slots));
}

static void
copy_alloc(TableCopy *c)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

	c->entries = (char *) MemoryContextAllocHuge(TopMemoryContext,
												 mul_size(copy_room(), element_size()));
	c->wait = (double *) MemoryContextAllocHuge(TopMemoryContext,
												mul_size(copy_room(), sizeof(double)));
	c->sorted = (WaitStateEntry **)
		MemoryContextAllocHuge(TopMemoryContext,
							   mul_size(copy_room(), sizeof(WaitStateEntry *)));
	published_reading_alloc(&c->pub);
	MemoryContextSwitchTo(old);
	c->n = 0;
	c->valid = false;
}

/* The wait time so far of an entry of a copy */
static inline double
entry_wait(const TableCopy *c, const WaitStateEntry *e)
{
	return c->wait[((const char *) entry_element(e) - c->entries) / element_size()];
}

/*
 * Copy the shared table in chunks of about HISTORY_COPY_CHUNK walked
 * entries, each in a hold of the lock in shared mode taken without
 * waiting, so that no flush or exit waits long behind the sampler however
 * large the table (as the SQL readers do).  A busy lock is tried again a
 * few times a millisecond apart; false if it stays busy, or if the table
 * was reset while it was copied (the copy would mix both sides).  Each
 * entry is copied once: entries never move between the buckets of a table
 * that never grows its bucket array.  The copy's memory was allocated
 * beforehand: nothing here allocates or raises while the lock is held.
 */
#define HISTORY_COPY_CHUNK		1000
#define HISTORY_COPY_TRIES		50

static bool
copy_table(TableCopy *c)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	Size		size = element_size();
	int32		n = 0;
	uint32		next_bucket = 0;
	bool		done = false;
	bool		first = true;

	c->lock_ms = 0;
	published_reading_reset(&c->pub);
	while (!done)
	{
		instr_time	held;
		instr_time	released;
		int			walked = 0;
		int			tries = 0;
		int32		chunk_start = n;
		PublishedCopy *pub = first ? &c->pub.first : &c->pub.chunk;

		while (!LWLockConditionalAcquire(qzws_shared->lock, LW_SHARED))
		{
			if (++tries >= HISTORY_COPY_TRIES)
				return false;
			pg_usleep(1000L);
		}
		INSTR_TIME_SET_CURRENT(held);
		if (first)
		{
			c->at = GetCurrentTimestamp();
			c->stats_reset = qzws_shared->stats_reset;
			c->dealloc = qzws_shared->dealloc;
			first = false;
		}
		else if (qzws_shared->stats_reset != c->stats_reset)
		{
			LWLockRelease(qzws_shared->lock);
			return false;
		}

		hash_seq_resume(&hash_seq, qzws_hash, next_bucket);
		for (;;)
		{
			entry = table_seq_next(&hash_seq);
			if (entry == NULL)
			{
				done = true;
				break;
			}
			if (entry->calls != 0 && n < qzws_max)
				memcpy(c->entries + (Size) n++ * size, entry_element(entry), size);
			if (++walked >= HISTORY_COPY_CHUNK && hash_seq_at_chain_end(&hash_seq))
			{
				next_bucket = hash_seq.curBucket;
				hash_seq_term(&hash_seq);
				break;
			}
		}
		if (done)
			c->dealloc = qzws_shared->dealloc;
		published_copy_take(pub);
		LWLockRelease(qzws_shared->lock);
		INSTR_TIME_SET_CURRENT(released);
		INSTR_TIME_SUBTRACT(released, held);
		c->lock_ms = Max(c->lock_ms, INSTR_TIME_GET_MILLISEC(released));

		/* each record with the published waits of its own hold */
		for (int32 i = chunk_start; i < n; i++)
		{
			const WaitStateEntry *e = element_entry(c->entries + (Size) i * size);
			ScopedWaitStateKey key = entry_full_key(e);
			const PublishedTime *t = published_reading_take(&c->pub, pub, &key);

			c->wait[i] = e->total_time + (t ? t->ms : 0.0);
		}
	}

	/* keys with published waits only, as records of no calls */
	for (int i = 0; i < c->pub.first.ntimes; i++)
	{
		char	   *element = c->entries + (Size) n * size;
		const ScopedWaitStateKey *key = &c->pub.first.times[i].key;

		if (c->pub.first_used[i])
			continue;
		memset(element, 0, size);
		memcpy(element, table_key(key), table_key_bytes());
		c->wait[n++] = c->pub.first.times[i].ms;
	}

	c->n = n;
	for (int32 i = 0; i < n; i++)
		c->sorted[i] = element_entry(c->entries + (Size) i * size);
	std::sort(c->sorted, c->sorted + n,
			  [](const WaitStateEntry *a, const WaitStateEntry *b) {
				  return entry_cmp(a, b) < 0;
			  });
	c->valid = true;
	return true;
}

/* A histogram's difference, as 32-bit counts; false if one does not fit */
static bool
hist_diff(const WaitStateEntry *now, const WaitStateEntry *before, uint32 *out, bool *clamped)
{
	const WaitStateHistogram *h = entry_histogram(now);
	const WaitStateHistogram *b = before ? entry_histogram(before) : NULL;

	for (int i = 0; i <= QZWS_HIST_BUCKETS; i++)
	{
		uint64		d = h->counts[i];

		if (b)
		{
			if (b->counts[i] > d)
			{
				*clamped = true;
				d = 0;
			}
			else
				d -= b->counts[i];
		}
		if (d > PG_UINT32_MAX)
			return false;
		out[i] = (uint32) d;
	}
	return true;
}

/* The next sample's time: the next multiple of the interval on the clock */
static TimestampTz
next_sample_at(TimestampTz now)
{
	int64		step = (int64) qzws_history_interval * USECS_PER_SEC;

	return (now / step + 1) * step;
}


/*
 * Build the sample of the interval between two copies, outside the
 * module's lock, in memory of cxt.  Its bytes are at most a quarter of the
 * ring: should the kept rows take more, those with the least time go to the
 * rest.  Returns the sample with seq, pos and crc not yet set.
 */
static HistorySample *
build_sample(const TableCopy *before, const TableCopy *now)
{
	bool		reset = before->stats_reset != now->stats_reset;
	Diff	   *diffs = (Diff *) palloc(Max(now->n, 1) * sizeof(Diff));
	HistoryRest *rest = (HistoryRest *) palloc0(Max(now->n, 1) * sizeof(HistoryRest));
	HistoryKept *kept;
	char	   *row = (char *) palloc(KEPT_MAX_BYTES);
	int32		ndiffs = 0;
	int32		nrest = 0;
	int32		top = history->top;
	int32		nkept;
	Size		length;
	Size		budget = history->capacity / 4;
	int32		i = 0;
	int32		j = 0;
	HistorySample *s;
	char	   *p;

	/* merge the two sorted copies */
	for (i = 0; i < now->n; i++)
	{
		const WaitStateEntry *e = now->sorted[i];
		const WaitStateEntry *prev = NULL;
		Diff	   *d = &diffs[ndiffs];

		if (!reset)
		{
			while (j < before->n && entry_cmp(before->sorted[j], e) < 0)
				j++;			/* in the previous copy only: evicted */
			if (j < before->n && entry_cmp(before->sorted[j], e) == 0)
				prev = before->sorted[j++];
		}

		d->now = e;
		d->before = NULL;
		d->calls = e->calls;
		d->total = e->total_time;
		d->wait = entry_wait(now, e);
		if (prev != NULL && prev->calls != 0 && prev->first_seen == e->first_seen)
		{
			d->before = prev;
			d->calls -= prev->calls;
			d->total -= prev->total_time;
			d->calls = Max(d->calls, 0);
			d->total = Max(d->total, 0.0);
		}
		/* else new in the interval, or evicted and back: all its waits */

		/*
		 * The time waited inside the interval: the growth of the wait time
		 * so far, also from a key that had only waits in progress before.
		 * A short wait that ended before its process's last one is in
		 * neither until its merge, which brings it into a later interval.
		 */
		if (prev != NULL && (prev->calls == 0 || prev->first_seen == e->first_seen))
			d->wait = Max(d->wait - entry_wait(before, prev), 0.0);
		if (d->calls == 0 && d->total == 0 && d->wait == 0)
			continue;
		ndiffs++;
	}

	/* the top by wait time, most first */
	nkept = Min(ndiffs, top);
	if (ndiffs > top)
		std::nth_element(diffs, diffs + top, diffs + ndiffs,
						 [](const Diff &a, const Diff &b) {
							 return Max(a.total, a.wait) > Max(b.total, b.wait);
						 });
	std::sort(diffs, diffs + nkept,
			  [](const Diff &a, const Diff &b) {
				  return Max(a.total, a.wait) > Max(b.total, b.wait);
			  });

	kept = (HistoryKept *) palloc0(Max(nkept, 1) * sizeof(HistoryKept));
	length = sizeof(HistorySample) + HISTORY_REST_SLOTS * REST_MAX_BYTES + 8;
	for (i = 0; i < nkept; i++)
	{
		const Diff *d = &diffs[i];
		HistoryKept *k = &kept[i];
		Size		size;

		k->key = d->now->key;
		k->scope = entry_scope(d->now);
		if (OidIsValid(k->scope.dbid) || OidIsValid(k->scope.userid))
			k->flags |= HK_SCOPED;
		k->calls = d->calls;
		k->total_time = d->total;
		k->wait_time = d->wait;
		/* the record's longest wait is the interval's if it came inside it */
		if (d->now->calls != 0 &&
			(d->before == NULL || d->now->max_time_at > before->at))
		{
			k->max_time = d->now->max_time;
			k->flags |= HK_MAX_KNOWN;
		}
		/* and so is its shortest, if the record is new or its shortest fell */
		if (d->now->calls != 0 &&
			(d->before == NULL || d->now->min_time < d->before->min_time))
		{
			k->min_time = d->now->min_time;
			k->flags |= HK_MIN_KNOWN;
		}
		if (qzws_track_histogram)
		{
			bool		clamped = false;

			if (hist_diff(d->now, d->before, k->hist, &clamped) && !clamped)
			{
				k->flags |= HK_HIST_KNOWN;
				for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
					if (k->hist[b] != 0)
						k->buckets |= UINT64CONST(1) << b;
			}
		}
		size = put_kept(row, k) - row;
		if (length + size > budget)
			break;
		length += size;
	}
	nkept = i;

	/* the rest by backend type and event */
	for (i = nkept; i < ndiffs; i++)
	{
		rest[nrest].wait_event_info = diffs[i].now->key.wait_event_info;
		rest[nrest].backend_type = diffs[i].now->key.backend_type;
		rest[nrest].calls = diffs[i].calls;
		rest[nrest].total_time = diffs[i].total;
		rest[nrest].wait_time = diffs[i].wait;
		nrest++;
	}
	std::sort(rest, rest + nrest, [](const HistoryRest &a, const HistoryRest &b) {
		if (a.backend_type != b.backend_type)
			return a.backend_type < b.backend_type;
		return a.wait_event_info < b.wait_event_info;
	});
	if (nrest > 0)
	{
		int32		k = 0;

		for (i = 1; i < nrest; i++)
		{
			if (rest[i].backend_type == rest[k].backend_type &&
				rest[i].wait_event_info == rest[k].wait_event_info)
			{
				rest[k].calls += rest[i].calls;
				rest[k].total_time += rest[i].total_time;
				rest[k].wait_time += rest[i].wait_time;
			}
			else
				rest[++k] = rest[i];
		}
		nrest = k + 1;
	}
	if (nrest > HISTORY_REST_SLOTS)
	{
		std::nth_element(rest, rest + HISTORY_REST_SLOTS, rest + nrest,
						 [](const HistoryRest &a, const HistoryRest &b) {
							 return Max(a.total_time, a.wait_time) > Max(b.total_time, b.wait_time);
						 });
		nrest = HISTORY_REST_SLOTS;
	}

	/* packed end to end; the bound on the rest's bytes is replaced by theirs */
	length -= HISTORY_REST_SLOTS * REST_MAX_BYTES + 8;
	for (i = 0; i < nrest; i++)
		length += put_rest(row, &rest[i]) - row;
	length = MAXALIGN(length);
	s = (HistorySample *) palloc0(length);
	s->length = (uint32) length;
	s->start = before->at;
	s->end = now->at;
	s->evictions = reset ? now->dealloc : Max(now->dealloc - before->dealloc, 0);
	s->nkept = nkept;
	s->nrest = nrest;
	s->flags = reset ? HS_RESET : 0;
	p = (char *) (s + 1);
	for (i = 0; i < nkept; i++)
		p = put_kept(p, &kept[i]);
	for (i = 0; i < nrest; i++)
		p = put_rest(p, &rest[i]);
	Assert(MAXALIGN(p - (char *) s) == length);
	return s;
}

/*
 * The history file
 *
 * pg_stat/qz_wait_states.history mirrors the ring.  Format, in the
 * machine's byte order: a 4-byte header, a 4-byte format version, the
 * 4-byte server version, 4 zero bytes and the ring's 8-byte size in bytes
 * (C); at byte 24 the ring's bounds, the 8-byte seq of its oldest sample,
 * the 8-byte seq of the next and the 8-byte position of the oldest, then
 * their CRC-32C and 4 zero bytes; from byte 64 the ring's C bytes, each
 * sample at its position modulo C, each with its own CRC.  Bytes never
 * written read as zero, as the end of a lap does.
 *
 * The worker writes a sample when it takes it: the bounds with it counted
 * first, then the sample, with no fsync: what a crash of the server leaves
 * is in the kernel's cache.  A crash while it writes loses that sample.  At
 * its start, and whenever the file may not mirror the ring (saving turned
 * on, a failed write), it writes a fresh file of the ring and renames it
 * into place.  The file is thus never larger than 64 bytes and the ring's.
 *
 * With qz_wait_states.save off nothing is written and the file is removed
 * (by the worker on the reload, by the start and the stop of the server),
 * so a file never holds the history of an older run: a start either
 * reads the file into the ring, which the worker then writes anew, or
 * removes it.  The samples read are laid out afresh from position 0, the
 * newest that fit the ring's memory and history_size, and their rows of
 * wait event codes that mean something else in this run
 * (wait_event_is_per_run) are left out.  Whatever is wrong with the file
 * costs the history only, reported at LOG with the reason.
 */
#define QZWS_HISTORY_FILE		"pg_stat/qz_wait_states.history"
#define QZWS_HISTORY_FILE_TMP	QZWS_HISTORY_FILE ".tmp"

#define HISTORY_FILE_BOUNDS		24
#define HISTORY_FILE_DATA		64

static const uint32 QZWS_HISTORY_FILE_HEADER = 0x20261226;
static const uint32 QZWS_HISTORY_FILE_VERSION = 3;

/* Version 2 had no rows of a database or role, and reads as this one */
static const uint32 QZWS_HISTORY_FILE_VERSION_UNSCOPED = 2;
static const uint32 QZWS_HISTORY_PG_MAJOR_VERSION = PG_VERSION_NUM / 100;

struct HistoryFileHeader
{
	uint32		header;
	uint32		version;
	uint32		pgver;
	uint32		pad;
	uint64		capacity;
};

struct HistoryFileBounds
{
	int64		oldest;
	int64		next;
	uint64		head;
	pg_crc32c	crc;
	uint32		pad;
};

static_assert(sizeof(HistoryFileHeader) == HISTORY_FILE_BOUNDS, "the bounds follow the header");
static_assert(HISTORY_FILE_BOUNDS + sizeof(HistoryFileBounds) <= HISTORY_FILE_DATA,
			  "the ring follows the bounds");

/* The worker's descriptor of the file, -1 when it has none open */
static int	history_fd = -1;

/* Has the worker reported a failure to write since the file was current? */
static bool history_file_failed = false;

static void
file_bounds(HistoryFileBounds *b)
{
	memset(b, 0, sizeof(*b));
	b->oldest = history->oldest;
	b->next = history->next;
	b->head = history->head;
	INIT_CRC32C(b->crc);
	COMP_CRC32C(b->crc, b, offsetof(HistoryFileBounds, crc));
	FIN_CRC32C(b->crc);
}

static bool
pwrite_all(int fd, const void *data, size_t len, off_t at)
{
	errno = 0;
	if (pg_pwrite(fd, data, len, at) != (ssize_t) len)
	{
		if (errno == 0)
			errno = ENOSPC;
		return false;
	}
	return true;
}

/* A write failed: report it once, and have the file written anew */
static void
file_failed(const char *path)
{
	if (!history_file_failed)
		ereport(LOG,
				(errcode_for_file_access(),
				 errmsg("could not write file \"%s\": %m", path),
				 errdetail("The history of qz_wait_states is not saved until a write succeeds.")));
	history_file_failed = true;
	if (history_fd >= 0)
		CloseTransientFile(history_fd);
	history_fd = -1;
	history->file_current = false;
	unlink(QZWS_HISTORY_FILE);
}

/*
 * Write a fresh file of the ring, and keep it open for the samples to
 * come.  The worker is the ring's only writer, so it reads it without the
 * lock.
 */
static void
file_write_fresh(void)
{
	HistoryFileHeader h;
	HistoryFileBounds b;
	char		first[HISTORY_FILE_DATA];
	int			fd;
	uint64		pos = history->head;

	if (history_fd >= 0)
		CloseTransientFile(history_fd);
	history_fd = -1;

	fd = OpenTransientFile(QZWS_HISTORY_FILE_TMP, O_WRONLY | O_CREAT | O_TRUNC | PG_BINARY);
	if (fd < 0)
	{
		file_failed(QZWS_HISTORY_FILE_TMP);
		return;
	}
	memset(&h, 0, sizeof(h));
	h.header = QZWS_HISTORY_FILE_HEADER;
	h.version = QZWS_HISTORY_FILE_VERSION;
	h.pgver = QZWS_HISTORY_PG_MAJOR_VERSION;
	h.capacity = history->capacity;
	file_bounds(&b);
	/* the whole of the first 64 bytes, so that a file of no samples has them */
	memset(first, 0, sizeof(first));
	memcpy(first, &h, sizeof(h));
	memcpy(first + HISTORY_FILE_BOUNDS, &b, sizeof(b));
	if (!pwrite_all(fd, first, sizeof(first), 0))
		goto error;
	for (int64 seq = history->oldest; seq < history->next; seq++)
	{
		HistorySample *s = sample_at(pos);

		if (!pwrite_all(fd, s, s->length, HISTORY_FILE_DATA + pos % history->capacity))
			goto error;
		pos = next_pos(ring_data(), history->capacity, pos, s->length);
	}
	if (CloseTransientFile(fd) != 0)
	{
		fd = -1;
		goto error;
	}
	fd = -1;
	if (durable_rename(QZWS_HISTORY_FILE_TMP, QZWS_HISTORY_FILE, LOG) != 0)
		goto error;
	history_fd = OpenTransientFile(QZWS_HISTORY_FILE, O_WRONLY | PG_BINARY);
	if (history_fd < 0)
	{
		file_failed(QZWS_HISTORY_FILE);
		return;
	}
	history->file_current = true;
	history_file_failed = false;
	return;

error:
	if (fd >= 0)
		CloseTransientFile(fd);
	file_failed(QZWS_HISTORY_FILE_TMP);
	unlink(QZWS_HISTORY_FILE_TMP);
}

/* Write the sample just put into the ring, and the bounds that count it */
static void
file_append(const HistorySample *s, uint64 prev_tail)
{
	HistoryFileBounds b;
	uint64		off = prev_tail % history->capacity;
	static const uint32 lap_end = 0;

	if (history_fd < 0 || !history->file_current)
		return;
	file_bounds(&b);
	if (!pwrite_all(history_fd, &b, sizeof(b), HISTORY_FILE_BOUNDS) ||
		(s->pos != prev_tail && off != 0 &&
		 !pwrite_all(history_fd, &lap_end, sizeof(lap_end), HISTORY_FILE_DATA + off)) ||
		!pwrite_all(history_fd, s, s->length, HISTORY_FILE_DATA + s->pos % history->capacity))
		file_failed(QZWS_HISTORY_FILE);
}

/* With saving off, the file goes: it would hold an older state of the history */
static void
file_remove(void)
{
	if (history_fd >= 0)
		CloseTransientFile(history_fd);
	history_fd = -1;
	history->file_current = false;
	if (unlink(QZWS_HISTORY_FILE) != 0 && errno != ENOENT)
		ereport(LOG,
				(errcode_for_file_access(),
				 errmsg("could not remove file \"%s\": %m", QZWS_HISTORY_FILE)));
}

/*
 * At the postmaster's exit: with saving off, no file stays (the worker may
 * not have seen the reload that turned it off).
 */
void
qzws_history_at_exit(void)
{
	if (history != NULL && !qzws_save)
		unlink(QZWS_HISTORY_FILE);
}

/*
 * Main of the worker.  Runs until the server stops; an error restarts it
 * (bgw_restart_time), with a new first copy.  SIGTERM, which the server
 * sends at shutdown, ends it with exit code 0, which the postmaster takes
 * as done rather than failed: after pg_terminate_backend() it stays away
 * until the next start, as other such workers (pg_prewarm's) do.
 */
void
qzws_history_main(Datum main_arg)
{
	TableCopy	copies[2];
	TableCopy  *before = &copies[0];
	TableCopy  *now = &copies[1];
	MemoryContext cxt;
	TimestampTz next = 0;
	uint32		main_event;
	bool		file_gone = false;

	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	/* a shutdown ends the worker between samples, quietly, as it should */
	pqsignal(SIGTERM, SignalHandlerForShutdownRequest);
	BackgroundWorkerUnblockSignals();

	/* shown in pg_stat_activity, under no database */
	BackgroundWorkerInitializeConnection(NULL, NULL, 0);

	main_event = WaitEventExtensionNew("QzWaitStatesHistoryMain");
	copy_alloc(&copies[0]);
	copy_alloc(&copies[1]);
	cxt = AllocSetContextCreate(TopMemoryContext, "qz_wait_states history",
								ALLOCSET_DEFAULT_SIZES);

	/* a file the last run of the worker wrote may miss its last write */
	history->file_current = false;

	for (;;)
	{
		long		timeout = -1;
		int			events = WL_LATCH_SET | WL_EXIT_ON_PM_DEATH;

		CHECK_FOR_INTERRUPTS();
		if (ShutdownRequestPending)
			break;
		if (ConfigReloadPending)
		{
			int			was = qzws_history_interval;

			ConfigReloadPending = false;
			ProcessConfigFile(PGC_SIGHUP);
			if (qzws_history_interval != was)
				next = 0;
		}

		if (!qzws_save)
		{
			if (!file_gone)
				file_remove();
			file_gone = true;
		}
		else
		{
			file_gone = false;
			if (!history->file_current && !history_file_failed)
				file_write_fresh();
		}

		if (qzws_history_interval == 0 || qzws_hash == NULL)
		{
			/* paused: the next sample starts from a new copy */
			before->valid = false;
			next = 0;
		}
		else
		{
			TimestampTz t = GetCurrentTimestamp();

			if (!before->valid)
			{
				if (copy_table(before))
					next = next_sample_at(t);
			}
			else if (t >= next)
			{
				instr_time	start;
				instr_time	done;

				INSTR_TIME_SET_CURRENT(start);
				if (copy_table(now))
				{
					MemoryContext old = MemoryContextSwitchTo(cxt);
					HistorySample *s = build_sample(before, now);
					uint64		prev_tail = history->tail;
					double		ring_ms = ring_append(s);
					int32		nkept = s->nkept;
					uint32		length = s->length;

					/* after a failure, a fresh file at each sample until one is written */
					if (qzws_save && !history->file_current)
						file_write_fresh();
					else if (qzws_save)
						file_append(s, prev_tail);
					MemoryContextSwitchTo(old);
					MemoryContextReset(cxt);
					INSTR_TIME_SET_CURRENT(done);
					INSTR_TIME_SUBTRACT(done, start);
					/* what a sample costs, for those who measure it */
					elog(DEBUG1, "qz_wait_states history: sample of %d records in %.3f ms, the module's lock held at most %.3f ms at a time, the ring's %.3f ms; %d kept keys in %u bytes",
						 now->n, INSTR_TIME_GET_MILLISEC(done), now->lock_ms, ring_ms,
						 nkept, length);
					std::swap(before, now);
					next = next_sample_at(before->at);
				}
			}

			/* a busy lock: try again in 10 ms; else sleep until the next */
			if (!before->valid || t >= next)
				timeout = 10;
			else
				timeout = (long) Max((next - GetCurrentTimestamp() + 999) / 1000, 1);
			events |= WL_TIMEOUT;
		}

		(void) WaitLatch(MyLatch, events, timeout, main_event);
		ResetLatch(MyLatch);
	}

	proc_exit(0);
}

/*
 * SQL: the samples of an interval
 */

/* Columns of qz_wait_states_history(), before dbid and userid */
#define HISTORY_COLS	15

/* One row of a sample: a kept key's (kp) or the rest of an event's (rp) */
static void
put_row(ReturnSetInfo *rsinfo, const HistorySample *s, const HistoryKept *kp,
		const HistoryRest *rp, bool is_allowed_role)
{
	bool		is_kept = kp != NULL;
	uint32		event = is_kept ? kp->key.wait_event_info : rp->wait_event_info;
	int32		btype = is_kept ? kp->key.backend_type : rp->backend_type;
	Datum		values[HISTORY_COLS + 2];
	bool		nulls[HISTORY_COLS + 2];

	memset(nulls, 0, sizeof(nulls));
	values[0] = TimestampTzGetDatum(s->start);
	values[1] = TimestampTzGetDatum(s->end);
	values[2] = PointerGetDatum(cstring_to_text(GetBackendTypeDesc((BackendType) btype)));
	if (is_kept && queryid_visible(is_allowed_role, kp->scope))
		values[3] = Int64GetDatum(kp->key.queryid);
	else
		nulls[3] = true;
	wait_event_to_values(event, values + 4, nulls + 4);
	values[6] = Int64GetDatum(is_kept ? kp->calls : rp->calls);
	values[7] = Float8GetDatum(is_kept ? kp->total_time : rp->total_time);
	if (is_kept && (kp->flags & HK_MAX_KNOWN))
		values[8] = Float8GetDatum(kp->max_time);
	else
		nulls[8] = true;
	values[9] = BoolGetDatum(is_kept);
	values[10] = BoolGetDatum((s->flags & HS_RESET) != 0);
	values[11] = Int64GetDatum(s->evictions);
	if (is_kept && (kp->flags & HK_HIST_KNOWN))
	{
		Datum		counts[QZWS_HIST_BUCKETS + 1];

		for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
			counts[b] = Int64GetDatum((int64) kp->hist[b]);
		values[12] = PointerGetDatum(construct_array_builtin(counts,
															 QZWS_HIST_BUCKETS + 1,
															 INT8OID));
	}
	else
		nulls[12] = true;
	if (is_kept && (kp->flags & HK_MIN_KNOWN))
		values[13] = Float8GetDatum(kp->min_time);
	else
		nulls[13] = true;
	values[14] = Float8GetDatum(is_kept ? kp->wait_time : rp->wait_time);
	if (is_kept)
		scope_to_values(kp->scope, values + HISTORY_COLS, nulls + HISTORY_COLS);
	else
		nulls[HISTORY_COLS] = nulls[HISTORY_COLS + 1] = true;
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

/* The rows of one sample copied out of the ring, which checked out */
static void
put_sample_rows(ReturnSetInfo *rsinfo, const HistorySample *s, bool is_allowed_role)
{
	RowReader	r = sample_rows(s);
	HistoryKept k;
	HistoryRest rr;

	for (int32 i = 0; i < s->nkept; i++)
	{
		(void) get_kept(&r, &k);
		put_row(rsinfo, s, &k, NULL, is_allowed_role);
	}
	for (int32 i = 0; i < s->nrest; i++)
	{
		(void) get_rest(&r, &rr);
		put_row(rsinfo, s, NULL, &rr, is_allowed_role);
	}
}

/*
 * qz_wait_states_history(since, until): one row per sample and kept key,
 * and per sample, backend type and wait event for the rest, of the samples
 * that overlap [since, until] (either open when NULL), oldest first.  Query
 * ids as for qz_wait_states_data(): NULL for roles without the privileges
 * of pg_read_all_stats.
 *
 * Each hold of the ring's lock in shared mode walks at most
 * HISTORY_READ_SKIP sample headers and copies at most HISTORY_READ_CHUNK
 * bytes, so that a large ring or a sample of many keys never keeps the
 * worker waiting long; the rows are made outside the lock.  Between two
 * holds the sample being read may have been dropped, never changed: the
 * read then goes on from the oldest.
 */
#define HISTORY_READ_SKIP	1000

static inline bool
overlaps(const HistorySample *s, TimestampTz since, TimestampTz until)
{
	return s->end > since && s->start < until;
}

Datum
qz_wait_states_history(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	TimestampTz since = PG_ARGISNULL(0) ? DT_NOBEGIN : PG_GETARG_TIMESTAMPTZ(0);
	TimestampTz until = PG_ARGISNULL(1) ? DT_NOEND : PG_GETARG_TIMESTAMPTZ(1);
	bool		is_allowed_role;
	char	   *buf;
	Size		buf_size = HISTORY_READ_CHUNK;
	int64		seq = -1;		/* the sample to read next; -1: the oldest */
	uint64		pos = 0;		/* its position */
	uint32		copied = 0;		/* its bytes copied so far */
	int64		nread = 0;
	double		hold_ms = 0;	/* the longest hold of the lock */

	InitMaterializedSRF(fcinfo, 0);

	if (history == NULL)
		return (Datum) 0;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);
	buf = (char *) palloc(buf_size);

	for (;;)
	{
		bool		whole = false;
		bool		at_end;
		Size		need = 0;
		instr_time	held;
		instr_time	released;

		LWLockAcquire(history->lock, LW_SHARED);
		INSTR_TIME_SET_CURRENT(held);
		if (seq < history->oldest)
		{
			/* the start, or the sample being read was dropped */
			seq = history->oldest;
			pos = history->head;
			copied = 0;
		}
		for (int walked = 0;
			 copied == 0 && seq < history->next && walked < HISTORY_READ_SKIP &&
			 !overlaps(sample_at(pos), since, until);
			 walked++)
		{
			pos = next_pos(ring_data(), history->capacity, pos, sample_at(pos)->length);
			seq++;
		}
		if (seq < history->next && (copied > 0 || overlaps(sample_at(pos), since, until)))
		{
			const HistorySample *s = sample_at(pos);

			if (s->length > buf_size)
				need = s->length;
			else
			{
				uint32		n = Min(s->length - copied, (uint32) HISTORY_READ_CHUNK);

				memcpy(buf + copied, (const char *) s + copied, n);
				copied += n;
				if (copied == s->length)
				{
					whole = true;
					pos = next_pos(ring_data(), history->capacity, pos, s->length);
					seq++;
				}
			}
		}
		at_end = seq >= history->next;
		LWLockRelease(history->lock);
		INSTR_TIME_SET_CURRENT(released);
		INSTR_TIME_SUBTRACT(released, held);
		hold_ms = Max(hold_ms, INSTR_TIME_GET_MILLISEC(released));

		if (need > 0)
		{
			pfree(buf);
			buf_size = need;
			buf = (char *) MemoryContextAllocHuge(CurrentMemoryContext, buf_size);
			continue;
		}
		if (whole)
		{
			put_sample_rows(rsinfo, (const HistorySample *) buf, is_allowed_role);
			copied = 0;
			nread++;
		}
		/*
		 * The newest sample at the time is the last: the place after it was
		 * not yet written, so pos may not be the next one's.
		 */
		if (at_end)
			break;
	}
	pfree(buf);
	/* what a read costs the worker, for those who measure it */
	elog(DEBUG1, "qz_wait_states history: read of %lld samples, the ring's lock held at most %.3f ms at a time",
		 (long long) nread, hold_ms);

	return (Datum) 0;
}

/*
 * Does a sample read from the file make sense, its rows included?  Rows of
 * a database or role came with version 3 of the file: in an older one such
 * a flag is damage.
 */
static bool
sample_valid(const HistorySample *s, bool scopes_allowed)
{
	RowReader	r = sample_rows(s);
	HistoryKept k;
	HistoryRest rr;

	if (!IS_VALID_TIMESTAMP(s->start) || !IS_VALID_TIMESTAMP(s->end) ||
		s->end < s->start || s->evictions < 0 ||
		s->nkept < 0 || s->nrest < 0 || s->nrest > HISTORY_REST_SLOTS ||
		(s->flags & ~HS_RESET) != 0)
		return false;
	for (int32 i = 0; i < s->nkept; i++)
		if (!get_kept(&r, &k) || (!scopes_allowed && (k.flags & HK_SCOPED)))
			return false;
	for (int32 i = 0; i < s->nrest; i++)
		if (!get_rest(&r, &rr))
			return false;
	/* the rows end the sample, but for the zeros up to a multiple of 8 */
	if (r.end - r.p >= 8)
		return false;
	for (; r.p < r.end; r.p++)
		if (*r.p != 0)
			return false;
	return true;
}

/*
 * A sample read from the file, which checked out, into the ring at pos as
 * number seq, without the rows of codes that mean something else in this
 * run.  Returns its length there.
 */
static uint32
sample_place(const HistorySample *from, int64 seq, uint64 pos)
{
	HistorySample *s = (HistorySample *) (ring_data() + pos);
	RowReader	r = sample_rows(from);
	char	   *q = (char *) (s + 1);
	HistoryKept k;
	HistoryRest rr;
	Size		length;

	*s = *from;
	s->nkept = 0;
	s->nrest = 0;
	for (int32 i = 0; i < from->nkept; i++)
	{
		const char *row = r.p;

		(void) get_kept(&r, &k);
		if (!wait_event_is_per_run(k.key.wait_event_info))
		{
			q = put_bytes(q, row, r.p - row);
			s->nkept++;
		}
	}
	for (int32 i = 0; i < from->nrest; i++)
	{
		const char *row = r.p;

		(void) get_rest(&r, &rr);
		if (!wait_event_is_per_run(rr.wait_event_info))
		{
			q = put_bytes(q, row, r.p - row);
			s->nrest++;
		}
	}
	length = MAXALIGN(q - (char *) s);
	memset(q, 0, length - (q - (char *) s));
	s->length = (uint32) length;
	s->seq = seq;
	s->pos = pos;
	s->crc = sample_crc(s);
	return s->length;
}

/*
 * Read the history file into the ring just made, in the postmaster.  The
 * samples from the oldest on that check out, up to the first one that does
 * not (the one being written when the server stopped, or damage), go into
 * the ring, the newest that fit.  The file stays in place until the worker
 * writes it anew; with history or saving off it is removed.
 */
void
qzws_history_load(void)
{
	int			fd;
	struct stat st;
	HistoryFileHeader h;
	HistoryFileBounds b;
	pg_crc32c	crc;
	const char *reason = NULL;
	char	   *data = NULL;
	uint64		have;
	uint64	   *found = NULL;
	int64		nfound = 0;
	int64		lost;
	int64		first;
	uint64		bytes = 0;
	uint64		pos;
	StringInfoData detail;

	if (history == NULL || !qzws_save)
	{
		/* nowhere to go, or not to be kept: no later start may load it */
		unlink(QZWS_HISTORY_FILE);
		return;
	}

	fd = OpenTransientFile(QZWS_HISTORY_FILE, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno != ENOENT)
			goto read_error;
		return;
	}
	if (fstat(fd, &st) != 0)
		goto read_error;
	errno = 0;
	if (st.st_size < HISTORY_FILE_DATA ||
		pg_pread(fd, &h, sizeof(h), 0) != sizeof(h) ||
		pg_pread(fd, &b, sizeof(b), HISTORY_FILE_BOUNDS) != sizeof(b))
		goto read_error;
	if (h.header != QZWS_HISTORY_FILE_HEADER ||
		(h.version != QZWS_HISTORY_FILE_VERSION &&
		 h.version != QZWS_HISTORY_FILE_VERSION_UNSCOPED))
	{
		reason = "it is not a history file of this version";
		goto data_error;
	}
	if (h.pgver != QZWS_HISTORY_PG_MAJOR_VERSION)
	{
		reason = "it was written by another server version";
		goto data_error;
	}
	if (h.capacity < sizeof(HistorySample) || h.capacity % 8 != 0)
	{
		reason = "its size of the ring is out of range";
		goto data_error;
	}
	if ((uint64) st.st_size > HISTORY_FILE_DATA + h.capacity)
	{
		reason = "it has data after its end";
		goto data_error;
	}
	INIT_CRC32C(crc);
	COMP_CRC32C(crc, &b, offsetof(HistoryFileBounds, crc));
	FIN_CRC32C(crc);
	if (!EQ_CRC32C(crc, b.crc))
	{
		reason = "its bounds do not match their checksum";
		goto data_error;
	}
	if (b.oldest < 0 || b.next < b.oldest ||
		(uint64) (b.next - b.oldest) > h.capacity / sizeof(HistorySample))
	{
		reason = "its bounds are out of range";
		goto data_error;
	}

	/* the ring's bytes as the file has them: never written, they are zero */
	have = st.st_size - HISTORY_FILE_DATA;
	data = (char *) MemoryContextAllocHuge(CurrentMemoryContext, Max(have, 1));
	errno = 0;
	if (have > 0 && pg_pread(fd, data, have, HISTORY_FILE_DATA) != (ssize_t) have)
		goto read_error;
	CloseTransientFile(fd);
	fd = -1;

	/* the samples that check out, from the oldest */
	/* each sample found takes bytes of its own in the file */
	found = (uint64 *) MemoryContextAllocHuge(CurrentMemoryContext,
											  (Min((uint64) (b.next - b.oldest),
												   have / sizeof(HistorySample)) + 1) *
											  sizeof(uint64));
	pos = b.head;
	for (int64 seq = b.oldest; seq < b.next; seq++)
	{
		uint64		off = pos % h.capacity;
		const HistorySample *s = (const HistorySample *) (data + off);

		if (off + sizeof(HistorySample) > have ||
			s->length < sizeof(HistorySample) || s->length % 8 != 0 ||
			off + s->length > have || s->seq != seq || s->pos != pos ||
			!EQ_CRC32C(sample_crc(s), s->crc) ||
			!sample_valid(s, h.version != QZWS_HISTORY_FILE_VERSION_UNSCOPED))
			break;
		found[nfound++] = off;
		pos += s->length;
		off = pos % h.capacity;
		/* the end of a lap, or bytes the file does not have */
		if (off != 0 && (off + sizeof(uint32) > have || *(const uint32 *) (data + off) == 0))
			pos += h.capacity - off;
	}
	lost = b.next - b.oldest - nfound;

	/* the newest that fit, laid out from position 0 */
	first = nfound;
	while (first > 0 && nfound - first < history->max_samples)
	{
		const HistorySample *s = (const HistorySample *) (data + found[first - 1]);

		if (bytes + s->length > history->capacity)
			break;
		bytes += s->length;
		first--;
	}
	pos = 0;
	for (int64 k = first; k < nfound; k++)
	{
		history->newest = pos;
		pos += sample_place((const HistorySample *) (data + found[k]), k - first, pos);
	}
	history->oldest = 0;
	history->next = nfound - first;
	history->head = 0;
	history->tail = pos;

	initStringInfo(&detail);
	if (history->next > 0)
	{
		/* timestamptz_to_str() returns the same buffer each time */
		char	   *from = pstrdup(timestamptz_to_str(sample_at(history->head)->start));

		appendStringInfo(&detail, "They cover %s to %s.", from,
						 timestamptz_to_str(sample_at(history->newest)->end));
		pfree(from);
	}
	if (detail.len > 0 && (first > 0 || lost > 0))
		appendStringInfoChar(&detail, ' ');
	if (first == 1)
		appendStringInfoString(&detail, "The oldest sample did not fit in qz_wait_states.history_memory or qz_wait_states.history_size.");
	else if (first > 1)
		appendStringInfo(&detail, "The %lld oldest samples did not fit in qz_wait_states.history_memory or qz_wait_states.history_size.",
						 (long long) first);
	if (first > 0 && lost > 0)
		appendStringInfoChar(&detail, ' ');
	if (lost == 1)
		appendStringInfoString(&detail, "The newest sample was incomplete or damaged and is lost.");
	else if (lost > 1)
		appendStringInfo(&detail, "The %lld newest samples were incomplete or damaged and are lost.",
						 (long long) lost);
	ereport(LOG,
			(errmsg("read %lld samples of the history of qz_wait_states from file \"%s\"",
					(long long) history->next, QZWS_HISTORY_FILE),
			 detail.len > 0 ? errdetail_internal("%s", detail.data) : 0));
	pfree(detail.data);
	pfree(found);
	pfree(data);
	return;

read_error:
	if (errno == 0)
		ereport(LOG,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("could not read file \"%s\": unexpected end of file",
						QZWS_HISTORY_FILE),
				 errdetail("The history of qz_wait_states starts empty.")));
	else
		ereport(LOG,
				(errcode_for_file_access(),
				 errmsg("could not read file \"%s\": %m", QZWS_HISTORY_FILE),
				 errdetail("The history of qz_wait_states starts empty.")));
	goto fail;
data_error:
	ereport(LOG,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("ignoring invalid data in file \"%s\": %s",
					QZWS_HISTORY_FILE, reason),
			 errdetail("The history of qz_wait_states starts empty.")));
fail:
	if (data)
		pfree(data);
	if (fd >= 0)
		CloseTransientFile(fd);
	unlink(QZWS_HISTORY_FILE);
}

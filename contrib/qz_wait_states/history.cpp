/*-------------------------------------------------------------------------
 *
 * history.cpp
 *		A history of the shared table, one sample per interval, kept in a
 *		ring in shared memory by a background worker of the module.
 *
 * Every qz_wait_states.history_interval seconds the worker copies the
 * shared table under its lock in shared mode, taken only conditionally: a
 * busy lock makes it try again shortly, and the sample then covers a longer
 * interval; it never waits on the lock that the flushes of every process
 * take.  Outside the lock it subtracts the previous copy and writes one
 * sample into the ring: the history_top keys with the most wait time in the
 * interval, each with its calls, total, the interval's longest and
 * shortest wait where the record tells them and the difference of its
 * histogram, and for the other keys their calls and totals per backend
 * type and wait event, so that sums per event and per class are those of
 * the table.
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
 * The ring has a lock of its own, which the worker takes exclusively to
 * write a sample and readers take in shared mode to copy samples out.  Its
 * size is fixed at start (qzws_history_bytes).  At a clean shutdown the
 * postmaster saves it to a file of its own, read back at the next start;
 * whatever is wrong with that file costs the history only.
 *
 * contrib/qz_wait_states/history.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unistd.h>

extern "C"
{
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_type_d.h"
#include "fmgr.h"
#include "funcapi.h"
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

/* Set when the server started with history off: then it has no ring */
static bool history_off_at_start = false;

/*
 * Rows for the other keys in one sample, per backend type and wait event.
 * Few pairs wait in any interval; should more, those with the least time
 * are left out.
 */
#define HISTORY_REST_SLOTS	128

/* A kept key's figures in one interval (also the file's record) */
struct HistoryKept
{
	WaitStateKey key;
	int64		calls;
	double		total_time;		/* msec */
	double		max_time;		/* msec, if HK_MAX_KNOWN */
	double		min_time;		/* msec, if HK_MIN_KNOWN */
	double		wait_time;		/* msec waited inside the interval */
	uint32		flags;
	uint32		hist[QZWS_HIST_BUCKETS + 1];	/* if HK_HIST_KNOWN */
};

#define HK_MAX_KNOWN	0x1
#define HK_HIST_KNOWN	0x2
#define HK_MIN_KNOWN	0x4

/* The other keys' figures of one backend type and wait event */
struct HistoryRest
{
	uint32		wait_event_info;
	int32		backend_type;
	int64		calls;
	double		total_time;
	double		wait_time;		/* msec waited inside the interval */
};

/* One sample; its kept and rest rows follow it in its slot */
struct HistorySample
{
	TimestampTz start;			/* the previous copy of the table */
	TimestampTz end;			/* this copy */
	int64		evictions;		/* eviction passes in the interval */
	int32		nkept;
	int32		nrest;
	uint32		flags;
	int32		pad;			/* zero: the layout has no holes */
};

#define HS_RESET			0x1	/* a reset inside the interval */

static_assert(sizeof(HistoryKept) == 192, "HistoryKept has no padding");
static_assert(sizeof(HistoryRest) == 32, "HistoryRest has no padding");
static_assert(sizeof(HistorySample) == 40, "HistorySample has no padding");

/* The ring, found by the name "qz_wait_states history" */
struct HistoryShared
{
	LWLock	   *lock;			/* protects everything below */
	int64		written;		/* samples written since start; the newest
								 * is in slot (written - 1) % size */
	int32		size;
	int32		top;
	/* size slots of slot_size() bytes follow */
};

static HistoryShared *history = NULL;

static Size
slot_size(int top)
{
	return MAXALIGN(sizeof(HistorySample) + (Size) top * sizeof(HistoryKept) +
					HISTORY_REST_SLOTS * sizeof(HistoryRest));
}

static Size
ring_size(void)
{
	if (history_off_at_start)
		return 0;
	return add_size(MAXALIGN(sizeof(HistoryShared)),
					mul_size(qzws_history_size, slot_size(qzws_history_top)));
}

static inline HistorySample *
slot_at(int64 n)
{
	return (HistorySample *) ((char *) history + MAXALIGN(sizeof(HistoryShared)) +
							  (Size) (n % history->size) * slot_size(history->top));
}

static inline HistoryKept *
sample_kept(HistorySample *s)
{
	return (HistoryKept *) (s + 1);
}

static inline HistoryRest *
sample_rest(HistorySample *s, int top)
{
	return (HistoryRest *) (sample_kept(s) + top);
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
							NULL,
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
		history->written = 0;
		history->size = qzws_history_size;
		history->top = qzws_history_top;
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
	if (history->written > 0)
	{
		int64		oldest = Max(history->written - history->size, 0);

		*start = slot_at(oldest)->start;
		*end = slot_at(history->written - 1)->end;
		any = true;
	}
	LWLockRelease(history->lock);
	return any;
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
	char	   *entries;		/* room for qzws_max entries of entry_size(),
								 * and for the keys of the published waits */
	double	   *wait;			/* each entry's wait time so far, msec */
	WaitStateEntry **sorted;
	PublishedCopy first;		/* the published waits of the first hold */
	PublishedCopy chunk;		/* those of the hold of the last chunk */
	bool	   *first_used;		/* a key of first has a record */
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
												 mul_size(copy_room(), entry_size()));
	c->wait = (double *) MemoryContextAllocHuge(TopMemoryContext,
												mul_size(copy_room(), sizeof(double)));
	c->sorted = (WaitStateEntry **)
		MemoryContextAllocHuge(TopMemoryContext,
							   mul_size(copy_room(), sizeof(WaitStateEntry *)));
	published_copy_alloc(&c->first);
	published_copy_alloc(&c->chunk);
	c->first_used = (bool *) palloc(Max(2 * qzws_published_slots, 1) * sizeof(bool));
	MemoryContextSwitchTo(old);
	c->n = 0;
	c->valid = false;
}

/* The wait time so far of an entry of a copy */
static inline double
entry_wait(const TableCopy *c, const WaitStateEntry *e)
{
	return c->wait[((const char *) e - c->entries) / entry_size()];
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
	Size		size = entry_size();
	int32		n = 0;
	uint32		next_bucket = 0;
	bool		done = false;
	bool		first = true;

	c->lock_ms = 0;
	memset(c->first_used, 0, Max(2 * qzws_published_slots, 1) * sizeof(bool));
	while (!done)
	{
		instr_time	held;
		instr_time	released;
		int			walked = 0;
		int			tries = 0;
		int32		chunk_start = n;
		PublishedCopy *pub = first ? &c->first : &c->chunk;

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

		/* resume at a bucket: dynahash walks buckets in the order of their number */
		hash_seq_init(&hash_seq, qzws_hash);
		hash_seq.curBucket = next_bucket;
		for (;;)
		{
			entry = (WaitStateEntry *) hash_seq_search(&hash_seq);
			if (entry == NULL)
			{
				done = true;
				break;
			}
			if (entry->calls != 0 && n < qzws_max)
				memcpy(c->entries + (Size) n++ * size, entry, size);
			/* curEntry is NULL after the last entry of a bucket's chain */
			if (++walked >= HISTORY_COPY_CHUNK && hash_seq.curEntry == NULL)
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
			const WaitStateEntry *e = (const WaitStateEntry *) (c->entries + (Size) i * size);
			const PublishedTime *t = published_time_of(pub, &e->key);
			const PublishedTime *f = published_time_of(&c->first, &e->key);

			c->wait[i] = e->total_time + (t ? t->ms : 0.0);
			if (f)
				c->first_used[f - c->first.times] = true;
		}
	}

	/* keys with published waits only, as records of no calls */
	for (int i = 0; i < c->first.ntimes; i++)
	{
		WaitStateEntry *e = (WaitStateEntry *) (c->entries + (Size) n * size);

		if (c->first_used[i])
			continue;
		memset(e, 0, size);
		e->key = c->first.times[i].key;
		c->wait[n++] = c->first.times[i].ms;
	}

	c->n = n;
	for (int32 i = 0; i < n; i++)
		c->sorted[i] = (WaitStateEntry *) (c->entries + (Size) i * size);
	std::sort(c->sorted, c->sorted + n,
			  [](const WaitStateEntry *a, const WaitStateEntry *b) {
				  return key_cmp(&a->key, &b->key) < 0;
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

/*
 * Write the sample of the interval between two copies into the ring.  Runs
 * outside the module's lock.
 */
static void
record_sample(const TableCopy *before, const TableCopy *now, MemoryContext cxt)
{
	MemoryContext old = MemoryContextSwitchTo(cxt);
	bool		reset = before->stats_reset != now->stats_reset;
	Diff	   *diffs = (Diff *) palloc(Max(now->n, 1) * sizeof(Diff));
	HistoryRest *rest = (HistoryRest *) palloc(Max(now->n, 1) * sizeof(HistoryRest));
	int32		ndiffs = 0;
	int32		nrest = 0;
	int32		top = history->top;
	int32		nkept;
	uint32		flags = reset ? HS_RESET : 0;
	int32		i = 0;
	int32		j = 0;
	HistorySample *s;
	HistoryKept *kept;

	/* merge the two sorted copies */
	for (i = 0; i < now->n; i++)
	{
		const WaitStateEntry *e = now->sorted[i];
		const WaitStateEntry *p = NULL;
		Diff	   *d = &diffs[ndiffs];

		if (!reset)
		{
			while (j < before->n && key_cmp(&before->sorted[j]->key, &e->key) < 0)
				j++;			/* in the previous copy only: evicted */
			if (j < before->n && key_cmp(&before->sorted[j]->key, &e->key) == 0)
				p = before->sorted[j++];
		}

		d->now = e;
		d->before = NULL;
		d->calls = e->calls;
		d->total = e->total_time;
		d->wait = entry_wait(now, e);
		if (p != NULL && p->calls != 0 && p->first_seen == e->first_seen)
		{
			d->before = p;
			d->calls -= p->calls;
			d->total -= p->total_time;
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
		if (p != NULL && (p->calls == 0 || p->first_seen == e->first_seen))
			d->wait = Max(d->wait - entry_wait(before, p), 0.0);
		if (d->calls == 0 && d->total == 0 && d->wait == 0)
			continue;
		ndiffs++;
	}

	/* the top by wait time, then the rest by backend type and event */
	nkept = Min(ndiffs, top);
	if (ndiffs > top)
		std::nth_element(diffs, diffs + top, diffs + ndiffs,
						 [](const Diff &a, const Diff &b) {
							 return Max(a.total, a.wait) > Max(b.total, b.wait);
						 });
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

	/* build the kept rows here, so that the ring's lock is held for a copy */
	kept = (HistoryKept *) palloc0(Max(nkept, 1) * sizeof(HistoryKept));
	for (i = 0; i < nkept; i++)
	{
		const Diff *d = &diffs[i];
		HistoryKept *k = &kept[i];

		k->key = d->now->key;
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
				k->flags |= HK_HIST_KNOWN;
			else
				memset(k->hist, 0, sizeof(k->hist));
		}
	}

	LWLockAcquire(history->lock, LW_EXCLUSIVE);
	s = slot_at(history->written);
	s->start = before->at;
	s->end = now->at;
	s->evictions = reset ? now->dealloc : Max(now->dealloc - before->dealloc, 0);
	s->nkept = nkept;
	s->nrest = nrest;
	s->flags = flags;
	s->pad = 0;
	memcpy(sample_kept(s), kept, nkept * sizeof(HistoryKept));
	memcpy(sample_rest(s, top), rest, nrest * sizeof(HistoryRest));
	history->written++;
	LWLockRelease(history->lock);

	MemoryContextSwitchTo(old);
	MemoryContextReset(cxt);
}

/* The next sample's time: the next multiple of the interval on the clock */
static TimestampTz
next_sample_at(TimestampTz now)
{
	int64		step = (int64) qzws_history_interval * USECS_PER_SEC;

	return (now / step + 1) * step;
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
					record_sample(before, now, cxt);
					INSTR_TIME_SET_CURRENT(done);
					INSTR_TIME_SUBTRACT(done, start);
					/* what a sample costs, for those who measure it */
					elog(DEBUG1, "qz_wait_states history: sample of %d records in %.3f ms, the module's lock held at most %.3f ms at a time",
						 now->n, INSTR_TIME_GET_MILLISEC(done), now->lock_ms);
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

#define HISTORY_COLS	15

/*
 * qz_wait_states_history(since, until): one row per sample and kept key,
 * and per sample, backend type and wait event for the rest, of the samples
 * that overlap [since, until] (either open when NULL), oldest first.  Query
 * ids as for qz_wait_states_data(): NULL for roles without the privileges
 * of pg_read_all_stats.
 */
Datum
qz_wait_states_history(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	TimestampTz since = PG_ARGISNULL(0) ? DT_NOBEGIN : PG_GETARG_TIMESTAMPTZ(0);
	TimestampTz until = PG_ARGISNULL(1) ? DT_NOEND : PG_GETARG_TIMESTAMPTZ(1);
	bool		is_allowed_role;
	char	   *copy = NULL;
	int64		ncopied = 0;
	Size		ssize;
	int32		top;

	InitMaterializedSRF(fcinfo, 0);

	if (history == NULL)
		return (Datum) 0;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);
	ssize = slot_size(history->top);
	top = history->top;

	/* copy the samples out, so that the worker need not wait for the rows */
	LWLockAcquire(history->lock, LW_SHARED);
	{
		int64		first = Max(history->written - history->size, 0);
		int64		n = 0;

		for (int64 k = first; k < history->written; k++)
		{
			HistorySample *s = slot_at(k);

			if (s->end > since && s->start < until)
				n++;
		}
		if (n > 0)
			copy = (char *) MemoryContextAllocHuge(CurrentMemoryContext, n * ssize);
		for (int64 k = first; k < history->written; k++)
		{
			HistorySample *s = slot_at(k);

			if (s->end > since && s->start < until)
				memcpy(copy + ncopied++ * ssize, s, ssize);
		}
	}
	LWLockRelease(history->lock);

	for (int64 k = 0; k < ncopied; k++)
	{
		HistorySample *s = (HistorySample *) (copy + k * ssize);
		Datum		values[HISTORY_COLS];
		bool		nulls[HISTORY_COLS];

		for (int32 r = 0; r < s->nkept + s->nrest; r++)
		{
			bool		is_kept = r < s->nkept;
			HistoryKept *kp = is_kept ? &sample_kept(s)[r] : NULL;
			HistoryRest *rp = is_kept ? NULL : &sample_rest(s, top)[r - s->nkept];
			uint32		event = is_kept ? kp->key.wait_event_info : rp->wait_event_info;
			int32		btype = is_kept ? kp->key.backend_type : rp->backend_type;
			const char *type = pgstat_get_wait_event_type(event);
			const char *name = pgstat_get_wait_event(event);

			memset(nulls, 0, sizeof(nulls));
			values[0] = TimestampTzGetDatum(s->start);
			values[1] = TimestampTzGetDatum(s->end);
			values[2] = PointerGetDatum(cstring_to_text(GetBackendTypeDesc((BackendType) btype)));
			if (is_kept && is_allowed_role)
				values[3] = Int64GetDatum(kp->key.queryid);
			else
				nulls[3] = true;
			if (type)
				values[4] = PointerGetDatum(cstring_to_text(type));
			else
				nulls[4] = true;
			if (name)
				values[5] = PointerGetDatum(cstring_to_text(name));
			else
				nulls[5] = true;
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
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}
	if (copy)
		pfree(copy);

	return (Datum) 0;
}

/*
 * The history file
 *
 * Format, in the machine's byte order: a 4-byte header, a 4-byte format
 * version, the 4-byte server version, the 4-byte history_top and count of
 * rest slots it was written with, a 4-byte count N of samples, then N
 * samples oldest first, each a HistorySample followed by its nkept
 * HistoryKept and nrest HistoryRest records, and last the CRC-32C of all
 * that precedes it.  Rows of wait event codes that mean something else in
 * the next run (wait_event_is_per_run) are left out.  A file that does not
 * check out is reported and dropped, costing the history only.
 */
#define QZWS_HISTORY_FILE		"pg_stat/qz_wait_states.history"
#define QZWS_HISTORY_FILE_TMP	QZWS_HISTORY_FILE ".tmp"

static const uint32 QZWS_HISTORY_FILE_HEADER = 0x20261226;
static const uint32 QZWS_HISTORY_FILE_VERSION = 2;
static const uint32 QZWS_HISTORY_PG_MAJOR_VERSION = PG_VERSION_NUM / 100;

static bool
write_crc(FILE *file, pg_crc32c *crc, const void *data, size_t len)
{
	COMP_CRC32C(*crc, data, len);
	return fwrite(data, len, 1, file) == 1;
}

/*
 * Save the ring at a clean shutdown; called by the postmaster after every
 * other process has exited, so without the ring's lock.
 */
void
qzws_history_save(void)
{
	FILE	   *file;
	pg_crc32c	crc;
	uint32		top;
	uint32		rest_slots = HISTORY_REST_SLOTS;
	int32		n;
	int64		first;

	if (history == NULL)
		return;

	file = AllocateFile(QZWS_HISTORY_FILE_TMP, PG_BINARY_W);
	if (file == NULL)
		goto error;

	top = (uint32) history->top;
	first = Max(history->written - history->size, 0);
	n = (int32) (history->written - first);
	INIT_CRC32C(crc);
	if (!write_crc(file, &crc, &QZWS_HISTORY_FILE_HEADER, sizeof(uint32)) ||
		!write_crc(file, &crc, &QZWS_HISTORY_FILE_VERSION, sizeof(uint32)) ||
		!write_crc(file, &crc, &QZWS_HISTORY_PG_MAJOR_VERSION, sizeof(uint32)) ||
		!write_crc(file, &crc, &top, sizeof(uint32)) ||
		!write_crc(file, &crc, &rest_slots, sizeof(uint32)) ||
		!write_crc(file, &crc, &n, sizeof(int32)))
		goto error;

	for (int64 k = first; k < history->written; k++)
	{
		HistorySample *s = slot_at(k);
		HistorySample hdr = *s;
		HistoryKept *kept = sample_kept(s);
		HistoryRest *rest = sample_rest(s, history->top);

		hdr.nkept = 0;
		hdr.nrest = 0;
		for (int32 r = 0; r < s->nkept; r++)
			hdr.nkept += !wait_event_is_per_run(kept[r].key.wait_event_info);
		for (int32 r = 0; r < s->nrest; r++)
			hdr.nrest += !wait_event_is_per_run(rest[r].wait_event_info);
		if (!write_crc(file, &crc, &hdr, sizeof(hdr)))
			goto error;
		for (int32 r = 0; r < s->nkept; r++)
			if (!wait_event_is_per_run(kept[r].key.wait_event_info) &&
				!write_crc(file, &crc, &kept[r], sizeof(HistoryKept)))
				goto error;
		for (int32 r = 0; r < s->nrest; r++)
			if (!wait_event_is_per_run(rest[r].wait_event_info) &&
				!write_crc(file, &crc, &rest[r], sizeof(HistoryRest)))
				goto error;
	}
	FIN_CRC32C(crc);
	if (fwrite(&crc, sizeof(crc), 1, file) != 1)
		goto error;

	if (FreeFile(file))
	{
		file = NULL;
		goto error;
	}
	(void) durable_rename(QZWS_HISTORY_FILE_TMP, QZWS_HISTORY_FILE, LOG);
	return;

error:
	ereport(LOG,
			(errcode_for_file_access(),
			 errmsg("could not write file \"%s\": %m", QZWS_HISTORY_FILE_TMP)));
	if (file)
		FreeFile(file);
	unlink(QZWS_HISTORY_FILE_TMP);
}

static bool
read_crc(FILE *file, pg_crc32c *crc, void *data, size_t len)
{
	if (fread(data, len, 1, file) != 1)
		return false;
	COMP_CRC32C(*crc, data, len);
	return true;
}

/* Does a sample read from the file make sense? */
static bool
sample_valid(const HistorySample *s, int32 top)
{
	const HistoryKept *kept = sample_kept((HistorySample *) s);
	const HistoryRest *rest = sample_rest((HistorySample *) s, top);

	if (!IS_VALID_TIMESTAMP(s->start) || !IS_VALID_TIMESTAMP(s->end) ||
		s->end < s->start || s->evictions < 0)
		return false;
	/* codes of one run are not saved, and the server could not name them */
	for (int32 r = 0; r < s->nkept; r++)
		if ((uint32) kept[r].key.backend_type >= BACKEND_NUM_TYPES ||
			kept[r].calls < 0 || !(kept[r].total_time >= 0) ||
			!(kept[r].wait_time >= 0) ||
			wait_event_is_per_run(kept[r].key.wait_event_info))
			return false;
	for (int32 r = 0; r < s->nrest; r++)
		if ((uint32) rest[r].backend_type >= BACKEND_NUM_TYPES ||
			rest[r].calls < 0 || !(rest[r].total_time >= 0) ||
			!(rest[r].wait_time >= 0) ||
			wait_event_is_per_run(rest[r].wait_event_info))
			return false;
	return true;
}

/*
 * Read the history file into the ring just made, then remove it.  The
 * ring keeps the newest samples that fit.  The whole file is checked before
 * any of it is used: a damaged file leaves the ring empty.
 */
void
qzws_history_load(void)
{
	FILE	   *file;
	pg_crc32c	crc;
	pg_crc32c	file_crc;
	uint32		header;
	uint32		version;
	uint32		pgver;
	uint32		top;
	uint32		rest_slots;
	int32		n;
	const char *reason = NULL;
	char	   *buf = NULL;
	Size		ssize;
	int32		skip;

	file = AllocateFile(QZWS_HISTORY_FILE, PG_BINARY_R);
	if (file == NULL)
	{
		if (errno != ENOENT)
			goto read_error;
		return;
	}
	if (history == NULL)
	{
		/* history off: the file has nowhere to go */
		FreeFile(file);
		unlink(QZWS_HISTORY_FILE);
		return;
	}

	INIT_CRC32C(crc);
	if (!read_crc(file, &crc, &header, sizeof(uint32)) ||
		!read_crc(file, &crc, &version, sizeof(uint32)) ||
		!read_crc(file, &crc, &pgver, sizeof(uint32)) ||
		!read_crc(file, &crc, &top, sizeof(uint32)) ||
		!read_crc(file, &crc, &rest_slots, sizeof(uint32)) ||
		!read_crc(file, &crc, &n, sizeof(int32)))
		goto read_error;
	if (header != QZWS_HISTORY_FILE_HEADER || version != QZWS_HISTORY_FILE_VERSION)
	{
		reason = "it is not a history file of this version";
		goto data_error;
	}
	if (pgver != QZWS_HISTORY_PG_MAJOR_VERSION)
	{
		reason = "it was written by another server version";
		goto data_error;
	}
	if (top != (uint32) history->top || rest_slots != HISTORY_REST_SLOTS)
	{
		reason = "it was written with another qz_wait_states.history_top";
		goto data_error;
	}
	if (n < 0)
	{
		reason = "its count of samples is negative";
		goto data_error;
	}

	/* read everything into local memory, then check it */
	ssize = slot_size(history->top);
	skip = Max(n - history->size, 0);
	buf = (char *) MemoryContextAllocHuge(CurrentMemoryContext,
										  mul_size(Max(n - skip, 1), ssize));
	for (int32 k = 0; k < n; k++)
	{
		HistorySample *s = (HistorySample *) (buf + (Size) Max(k - skip, 0) * ssize);

		if (!read_crc(file, &crc, s, sizeof(HistorySample)))
			goto read_error;
		if (s->nkept < 0 || s->nkept > history->top ||
			s->nrest < 0 || s->nrest > HISTORY_REST_SLOTS)
		{
			reason = "a sample has more rows than its slot";
			goto data_error;
		}
		if ((s->nkept > 0 &&
			 !read_crc(file, &crc, sample_kept(s), s->nkept * sizeof(HistoryKept))) ||
			(s->nrest > 0 &&
			 !read_crc(file, &crc, sample_rest(s, history->top), s->nrest * sizeof(HistoryRest))))
			goto read_error;
		if (!sample_valid(s, history->top))
		{
			reason = "a sample holds values out of range";
			goto data_error;
		}
	}
	FIN_CRC32C(crc);
	if (fread(&file_crc, sizeof(file_crc), 1, file) != 1)
		goto read_error;
	if (!EQ_CRC32C(crc, file_crc))
	{
		reason = "its checksum does not match";
		goto data_error;
	}
	if (fgetc(file) != EOF)
	{
		reason = "it has data after its end";
		goto data_error;
	}

	for (int32 k = 0; k < n - skip; k++)
		memcpy(slot_at(k), buf + (Size) k * ssize, ssize);
	history->written = n - skip;

	pfree(buf);
	FreeFile(file);
	unlink(QZWS_HISTORY_FILE);
	return;

read_error:
	if (file && !ferror(file))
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
	if (buf)
		pfree(buf);
	if (file)
		FreeFile(file);
	unlink(QZWS_HISTORY_FILE);
}

/*-------------------------------------------------------------------------
 *
 * qz_wait_states.h
 *		Record types, per-process handles and functions shared by the
 *		sources of qz_wait_states.
 *
 * contrib/qz_wait_states/qz_wait_states.h
 *
 *-------------------------------------------------------------------------
 */
#ifndef QZ_WAIT_STATES_H
#define QZ_WAIT_STATES_H

#include <cstddef>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define QZWS_HAVE_TSC 1
#endif

extern "C"
{
#include "postgres.h"

#include "datatype/timestamp.h"
#include "miscadmin.h"
#include "portability/instr_time.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "utils/hsearch.h"
#include "utils/wait_event.h"

#include "qz_wait_states_shmem.h"
}

/*
 * Key of a wait state.  Both hash tables hash and compare it as raw bytes,
 * so it has no padding and every byte must be set before a lookup.
 */
struct WaitStateKey
{
	int64		queryid;		/* query running when the wait ended, or 0 */
	uint32		wait_event_info;	/* the server's wait event code */
	int32		backend_type;	/* MyBackendType of the waiting process */
};

/*
 * The database and the role of a wait, part of the key of both tables while
 * qz_wait_states.track_database_user is on: InvalidOid for a process
 * without a database, or a role, at the wait.  Then an element of either
 * table is the scope followed by the record, so that the tables' key is
 * the 24 contiguous bytes of a ScopedWaitStateKey; with the setting off an
 * element is the record alone, 72 bytes as without the setting, and the
 * per-wait path is the same as without it.
 */
struct WaitStateScope
{
	Oid			dbid;
	Oid			userid;
};

struct ScopedWaitStateKey
{
	WaitStateScope scope;
	WaitStateKey key;
};

static_assert(sizeof(WaitStateScope) == 8, "WaitStateScope must be 8 bytes");
static_assert(sizeof(ScopedWaitStateKey) == 24, "ScopedWaitStateKey has no padding");
static_assert(offsetof(ScopedWaitStateKey, key) == sizeof(WaitStateScope),
			  "the record's key follows the scope");

/*
 * Statistics of one wait state.  The same layout is used in a process's own
 * table, in the shared table and, byte for byte, in the statistics file.
 */
struct WaitStateEntry
{
	WaitStateKey key;			/* hash key of entry - MUST BE FIRST */
	int64		calls;			/* number of waits */
	double		total_time;		/* total wait time, in msec */
	double		min_time;		/* shortest wait, in msec */
	double		max_time;		/* longest wait, in msec */
	TimestampTz first_seen;		/* when the key was first observed */
	TimestampTz max_time_at;	/* when the longest wait was observed */
	uint32		lock_word;		/* 0 in the shared table, unused otherwise */
};

/* The statistics file depends on this layout; keep it fixed. */
static_assert(sizeof(WaitStateKey) == 16, "WaitStateKey must be 16 bytes");
static_assert(offsetof(WaitStateKey, wait_event_info) == 8, "WaitStateKey layout");
static_assert(offsetof(WaitStateKey, backend_type) == 12, "WaitStateKey layout");
static_assert(sizeof(WaitStateEntry) == 72, "WaitStateEntry must be 72 bytes");
static_assert(offsetof(WaitStateEntry, calls) == 16, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, total_time) == 24, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, min_time) == 32, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, max_time) == 40, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, first_seen) == 48, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, max_time_at) == 56, "WaitStateEntry layout");
static_assert(offsetof(WaitStateEntry, lock_word) == 64, "WaitStateEntry layout");

/*
 * Histogram of a wait state's durations: bucket 0 counts waits below 1 us,
 * bucket i (1 to 30) those in [2^(i-1), 2^i) us, bucket 31 all longer ones.
 * One more count holds the waits of the record that no bucket knows: those
 * loaded from a statistics file without a usable histogram.  The counts
 * always add up to the record's calls.
 */
#define QZWS_HIST_BUCKETS		32
#define QZWS_HIST_UNBUCKETED	QZWS_HIST_BUCKETS

struct WaitStateHistogram
{
	uint64		counts[QZWS_HIST_BUCKETS + 1];
};

/*
 * A record with its histogram, as both tables hold it while histograms are
 * tracked.  The record comes first, so that the statistics file, the SQL
 * functions and everything else that knows only WaitStateEntry read the
 * same 72 bytes as without histograms.
 */
struct WaitStateHistEntry
{
	WaitStateEntry entry;
	WaitStateHistogram hist;
};

static_assert(offsetof(WaitStateHistEntry, hist) == sizeof(WaitStateEntry),
			  "the histogram follows the record");

/*
 * A record of a process's own table with its histogram.  The process holds
 * its waits for a second or so between merges, so its bucket counts are 32
 * bits wide, widened at the merge: a record takes 200 bytes instead of 336,
 * in every process that waits on many keys.  The record's calls stay 64
 * bits wide and exact.
 * A bucket that wrapped (2^32 waits of one key and one bucket with no merge
 * in between, an hour or more of waits behind a lock holder that never
 * lets go) has lost whole multiples of 2^32, which the merge finds as the
 * difference from the calls and counts in the unbucketed count, so that
 * the shared histogram still adds up to its record.  No unbucketed count
 * here: only records loaded from a file have waits that no bucket knows.
 */
struct BackendWaitStateHistEntry
{
	WaitStateEntry entry;
	uint32		counts[QZWS_HIST_BUCKETS];
};

static_assert(offsetof(BackendWaitStateHistEntry, counts) == sizeof(WaitStateEntry),
			  "the histogram follows the record");
static_assert(sizeof(BackendWaitStateHistEntry) == 200,
			  "a process's record with its histogram is 200 bytes");

/*
 * A process's wait as it publishes it, in the slot of its PGPROC number of
 * an array in shared memory (qzws_published): the wait in progress, or the
 * last one until the flush merges it, and a longer wait that ended before
 * it and is not merged yet.  Only the process writes its slot, in the
 * change-count protocol of the server's PgBackendStatus (changecount is
 * odd during a write); readers copy it with qzws_read_published.
 *	- key.wait_event_info 0: nothing published.  Otherwise end 0: a wait
 *	  in progress since start (for a wait resumed after a wake-up, its
 *	  first piece's start); end not 0: a wait from start to end, counted in
 *	  the process's table but not yet in the shared table.
 *	- kept_key.wait_event_info not 0: another such ended wait, kept_start
 *	  to kept_end, unless these are start and end (the same wait).
 *	- The flush withdraws what it merged, under the module's lock held
 *	  exclusively, so that a reader holding the lock finds each wait
 *	  either in the shared table or here.
 * The key is the one the process's table counts the wait under, laid out
 * as there, so that the end hook reads it in two words; its backend type
 * is set when the process takes the slot.  Times are counts of the clock
 * of the durations (timer.cpp), which every process reads alike.  pid
 * tells whose slot it is: the slot of a process that has exited is stale
 * until the next owner of its PGPROC takes it.
 */
struct PublishedWait
{
	WaitStateScope scope;		/* set while qz_wait_states.track_database_user
								 * is on, else 0 */
	WaitStateKey key;
	int64		start;
	int64		end;
	uint32		changecount;
	int32		pid;
	WaitStateScope kept_scope;
	WaitStateKey kept_key;
	int64		kept_start;
	int64		kept_end;
	bool		tsc;			/* times in counts of the time-stamp counter,
								 * else of the server's timer */
	/* two cache lines, no slot sharing one with another */
	char		pad[128 - 89];
};

static_assert(sizeof(PublishedWait) == 128, "a published wait is two cache lines");
static_assert(offsetof(PublishedWait, key) == offsetof(PublishedWait, scope) + 8 &&
			  offsetof(PublishedWait, kept_key) == offsetof(PublishedWait, kept_scope) + 8,
			  "a published key with its scope is laid out as a ScopedWaitStateKey");

/* The full key of a published wait, its scope zeros while not tracked */
static inline const ScopedWaitStateKey *
published_key(const PublishedWait *s)
{
	return (const ScopedWaitStateKey *) &s->scope;
}

static inline const ScopedWaitStateKey *
published_kept_key(const PublishedWait *s)
{
	return (const ScopedWaitStateKey *) &s->kept_scope;
}

/* wait_stats.cpp: the published waits */
extern PublishedWait *qzws_published;
extern int	qzws_published_slots;

/* sql_functions.cpp: a wait event's class and name as two text columns */
extern void wait_event_to_values(uint32 wait_event_info, Datum *values, bool *nulls);
/* ... a scope's dbid and userid columns, and whether a query id is shown */
extern void scope_to_values(WaitStateScope scope, Datum *values, bool *nulls);
extern bool queryid_visible(bool is_allowed_role, WaitStateScope scope);

/* in_progress.cpp: reading them */
extern bool qzws_read_published(int i, PublishedWait *out);

/* The published time of one key: ms so far, and how many are in progress */
struct PublishedTime
{
	ScopedWaitStateKey key;
	double		ms;
	int32		waiting;
};

/* The published waits as copied at one moment, their time summed per key */
struct PublishedCopy
{
	PublishedWait *slots;		/* the live slots, n of them */
	int			n;
	PublishedTime *times;		/* sorted by key, ntimes of them */
	int			ntimes;
	int64		now;			/* the server's timer when they were copied */
	int64		now_tsc;		/* and the time-stamp counter, if it timed */
};

extern void published_copy_alloc(PublishedCopy *c);
extern void published_copy_take(PublishedCopy *c);
extern const PublishedTime *published_time_of(const PublishedCopy *c,
											  const ScopedWaitStateKey *key);

/*
 * The published waits of a read of the shared table in chunks: each chunk's
 * records take the waits copied in their own hold of the lock (first, in
 * the first hold, chunk in the others), and the keys of first that no
 * record took are read as keys with published waits only.
 */
struct PublishedReading
{
	PublishedCopy first;
	PublishedCopy chunk;
	bool	   *first_used;		/* a key of first was taken by a record */
};

extern void published_reading_alloc(PublishedReading *r);
extern void published_reading_reset(PublishedReading *r);
extern const PublishedTime *published_reading_take(PublishedReading *r,
												   const PublishedCopy *hold,
												   const ScopedWaitStateKey *key);

/* Settings (qz_wait_states.cpp) */
extern int	qzws_max;
extern bool qzws_save;
extern bool qzws_track_histogram;
extern bool qzws_track_database_user;

/* Values of qz_wait_states.timer */
enum
{
	QZWS_TIMER_SYSTEM,
	QZWS_TIMER_TSC,
	QZWS_TIMER_AUTO,
};

extern int	qzws_timer;

/* timer.cpp: the clock of the durations, settled at start */
extern bool qzws_clock_is_tsc;	/* the time-stamp counter, else the server's */
extern double qzws_ns_per_count;	/* nanoseconds per count of the clock */
extern double qzws_tsc_ns_per_count;	/* the counter's, kept once given up;
										 * 0 if it never timed */
extern int64 qzws_counts_per_second;
extern void qzws_timer_init(void);
extern bool qzws_tsc_abandoned(void);
extern void qzws_timer_use_system(void);
extern const char *qzws_timer_name(void);

/*
 * The clock's current count; only differences of counts mean anything.
 * The wait hooks come in one instance per clock, installed at start, so
 * that the per-wait path tests nothing to know which clock to read.
 */
template <bool tsc>
static inline int64
qzws_clock_read(void)
{
	instr_time	t;

#ifdef QZWS_HAVE_TSC
	if constexpr (tsc)
		return (int64) __rdtsc();
#endif
	INSTR_TIME_SET_CURRENT(t);
	return t.ticks;
}

/* The same, for the clock in use, away from the per-wait path */
static inline int64
qzws_clock_now(void)
{
	return qzws_clock_is_tsc ? qzws_clock_read<true>() : qzws_clock_read<false>();
}

/*
 * Whole nanoseconds, truncated toward zero, from one count to a later one,
 * as the server converts its timer's intervals.  The counters of two CPUs
 * may differ by a few counts, and a process may move between them during a
 * wait: with the counter, a wait never lasts less than nothing.
 */
template <bool tsc>
static inline int64
qzws_clock_ns(int64 start, int64 end)
{
	if constexpr (tsc)
	{
		int64		counts = end - start;

		if (unlikely(counts < 0))
			counts = 0;
		return (int64) ((double) counts * qzws_tsc_ns_per_count);
	}
	else
	{
		instr_time	t;

		t.ticks = end - start;
		return INSTR_TIME_GET_NANOSEC(t);
	}
}

/*
 * A walk of the shared table in chunks, each in a hold of the lock of its
 * own, resumed where the last one left off.  dynahash has no interface for
 * that; this relies on what hash_seq_search() does in PostgreSQL 18: it
 * walks the buckets in the order of their numbers, one bucket's chain at a
 * time, with curBucket the bucket it is in and curEntry NULL once that
 * chain is done, and a shared table of fixed size never splits a bucket.
 * The assertions catch a change of those fields' types; a change of their
 * meaning makes t/016_chunked_read.pl fail (a record read twice, or
 * missed).
 */
static_assert(std::is_same<decltype(HASH_SEQ_STATUS::curBucket), uint32>::value,
			  "a walk resumes at a bucket number");
static_assert(std::is_same<decltype(HASH_SEQ_STATUS::curEntry), HASHELEMENT *>::value,
			  "curEntry tells the end of a bucket's chain");

static inline void
hash_seq_resume(HASH_SEQ_STATUS *status, HTAB *htab, uint32 bucket)
{
	hash_seq_init(status, htab);
	status->curBucket = bucket;
}

/* Whether the walk has just finished a bucket's chain: a chunk may end here */
static inline bool
hash_seq_at_chain_end(const HASH_SEQ_STATUS *status)
{
	return status->curEntry == NULL;
}

/* Shared structure and table, set in processes that preloaded the module */
extern WaitStatesShared *qzws_shared;
extern HTAB *qzws_hash;

/* The process's own table of waits not yet flushed, or NULL */
extern HTAB *backend_hash;

/*
 * Shapes of the server's wait-event hooks pgstat_wait_start_hook,
 * pgstat_wait_end_hook and pgstat_wait_flush_hook.  A stock server has no
 * such hooks, so the module declares them itself, builds against either
 * server's headers, and looks the variables up when it is loaded.
 */
extern "C"
{
typedef void (*qzws_wait_start_hook_type) (uint32 wait_event_info);
typedef void (*qzws_wait_end_hook_type) (void);
typedef bool (*qzws_wait_flush_hook_type) (bool nowait);
typedef void (*qzws_request_wait_flush_type) (void);
}

/* The version of the server's wait-event hooks the module is built for */
#define QZWS_WAIT_HOOKS_VERSION 1

/* wait_stats.cpp */
extern bool qzws_timing_active;	/* this process installed the wait hooks */
extern bool qzws_install_hooks(int *server_version);
extern void qzws_settle_held_wait(void);
extern WaitStateEntry *entry_enter(const void *key, int32 *count);

/*
 * Elements of the tables: the record, after its scope while databases and
 * roles are tracked.  The setting is fixed at server start.
 */
static inline Size
scope_bytes(void)
{
	return qzws_track_database_user ? sizeof(WaitStateScope) : 0;
}

/* The tables' key size: the record's key, with the scope before it */
static inline Size
table_key_bytes(void)
{
	return scope_bytes() + sizeof(WaitStateKey);
}

/* The record of an element of either table, NULL for none */
static inline WaitStateEntry *
element_entry(void *element)
{
	return element ? (WaitStateEntry *) ((char *) element + scope_bytes()) : NULL;
}

/* The element of a record: where its table key starts */
static inline void *
entry_element(const WaitStateEntry *entry)
{
	return (char *) entry - scope_bytes();
}

/* A record's database and role, InvalidOid both while not tracked */
static inline WaitStateScope
entry_scope(const WaitStateEntry *entry)
{
	WaitStateScope scope = {InvalidOid, InvalidOid};

	if (qzws_track_database_user)
		memcpy(&scope, (const char *) entry - sizeof(WaitStateScope), sizeof(scope));
	return scope;
}

/* A record's full key */
static inline ScopedWaitStateKey
entry_full_key(const WaitStateEntry *entry)
{
	ScopedWaitStateKey k;

	k.scope = entry_scope(entry);
	k.key = entry->key;
	return k;
}

/* The bytes of a full key that the tables hash: from the scope, or the key */
static inline const void *
table_key(const ScopedWaitStateKey *k)
{
	return qzws_track_database_user ? (const void *) k : (const void *) &k->key;
}

/* The next record of a walk of either table, NULL at its end */
static inline WaitStateEntry *
table_seq_next(HASH_SEQ_STATUS *status)
{
	return element_entry(hash_seq_search(status));
}

/*
 * Size of an entry of the shared table (and of a reader's copy): a record,
 * with its histogram while histograms are tracked.  The setting is fixed at
 * server start, before either table is made.
 */
static inline Size
entry_size(void)
{
	return qzws_track_histogram ? sizeof(WaitStateHistEntry) : sizeof(WaitStateEntry);
}

/* Size of an element of the shared table, and of a reader's copy of one */
static inline Size
element_size(void)
{
	return scope_bytes() + entry_size();
}

/* Size of an entry of the process's table */
static inline Size
backend_entry_size(void)
{
	return qzws_track_histogram ? sizeof(BackendWaitStateHistEntry) : sizeof(WaitStateEntry);
}

/* The bucket counts of an entry of the process's table */
static inline uint32 *
backend_entry_counts(WaitStateEntry *entry)
{
	return ((BackendWaitStateHistEntry *) entry)->counts;
}

static inline const uint32 *
backend_entry_counts(const WaitStateEntry *entry)
{
	return ((const BackendWaitStateHistEntry *) entry)->counts;
}

/* The histogram of an entry of the shared table; only while histograms are tracked */
static inline WaitStateHistogram *
entry_histogram(WaitStateEntry *entry)
{
	return &((WaitStateHistEntry *) entry)->hist;
}

static inline const WaitStateHistogram *
entry_histogram(const WaitStateEntry *entry)
{
	return &((const WaitStateHistEntry *) entry)->hist;
}

/* The bucket of a wait of ns nanoseconds */
static inline uint64
hist_bucket(uint64 ns)
{
	uint64		us;
	uint64		b;

	/*
	 * Every wait comes here.  Below 2^31 ns (2.1 s) a multiply does the
	 * division by 1000 exactly, and the bucket needs no bound.
	 */
	if (likely(ns < UINT64CONST(0x80000000)))
		us = (ns * UINT64CONST(274877907)) >> 38;
	else
		us = ns / 1000;
	/* floor(log2(2 us + 1)): 0 below 1 us, i in [2^(i-1), 2^i) us */
	b = (uint64) (63 - __builtin_clzll(2 * us + 1));
	if (unlikely(b >= QZWS_HIST_BUCKETS))
		b = QZWS_HIST_BUCKETS - 1;
	return b;
}

/* The same, for a wait known to be shorter than 2^31 ns */
static inline uint64
hist_bucket_short(uint64 ns)
{
	uint64		us = (ns * UINT64CONST(274877907)) >> 38;

	return (uint64) (63 - __builtin_clzll(2 * us + 1));
}

/*
 * The bucket of a duration in milliseconds, as a record holds it, or -1 if
 * no wait can last that long.  A record's times are nanoseconds divided by
 * 1,000,000, which rounding to the nearest nanosecond undoes exactly.
 */
static inline int
hist_bucket_of_ms(double ms)
{
	double		ns = ms * 1000000.0;

	if (!(ns >= 0.0))
		return -1;				/* negative, or not a number */
	if (ns >= 9.0e15)
		return QZWS_HIST_BUCKETS - 1;	/* beyond the last bound, or infinite */
	return (int) hist_bucket((uint64) (ns + 0.5));
}

/* Bounds of bucket i in milliseconds; the last one has no upper bound */
static inline double
hist_lower_ms(int i)
{
	return i == 0 ? 0.0 : (double) (UINT64CONST(1) << (i - 1)) / 1000.0;
}

static inline double
hist_upper_ms(int i)
{
	return (double) (UINT64CONST(1) << i) / 1000.0;
}

/* A histogram for a record whose waits no bucket knows */
static inline void
hist_set_unbucketed(WaitStateHistogram *hist, int64 calls)
{
	memset(hist, 0, sizeof(*hist));
	hist->counts[QZWS_HIST_UNBUCKETED] = (uint64) calls;
}

/*
 * Add the bucket counts of a process's record of calls waits to the shared
 * histogram of the same key.  What the 32-bit counts lost by wrapping, the
 * difference of their sum from the calls, goes to the unbucketed count.
 */
static inline void
hist_merge(WaitStateHistogram *shared, const uint32 *local, int64 calls)
{
	uint64		sum = 0;

	for (int i = 0; i < QZWS_HIST_BUCKETS; i++)
	{
		shared->counts[i] += local[i];
		sum += local[i];
	}
	if (unlikely(sum != (uint64) calls))
		shared->counts[QZWS_HIST_UNBUCKETED] += (uint64) calls - sum;
}

/*
 * Does a histogram agree with its record?  Its counts add up to the calls,
 * and the shortest and longest wait lie in its outermost non-empty buckets
 * (or, when some waits are in no bucket, in the range between them).
 */
static inline bool
hist_agrees(const WaitStateEntry *entry, const WaitStateHistogram *hist)
{
	uint64		sum = 0;
	int			lowest = -1;
	int			highest = -1;
	int			min_bucket;
	int			max_bucket;

	for (int i = 0; i <= QZWS_HIST_BUCKETS; i++)
	{
		if (__builtin_add_overflow(sum, hist->counts[i], &sum))
			return false;
		if (i < QZWS_HIST_BUCKETS && hist->counts[i] != 0)
		{
			if (lowest < 0)
				lowest = i;
			highest = i;
		}
	}
	if (entry->calls < 0 || sum != (uint64) entry->calls)
		return false;
	if (lowest < 0)
		return true;			/* no waits in buckets */

	min_bucket = hist_bucket_of_ms(entry->min_time);
	max_bucket = hist_bucket_of_ms(entry->max_time);
	if (min_bucket < 0 || max_bucket < 0)
		return false;
	if (hist->counts[QZWS_HIST_UNBUCKETED] == 0)
		return lowest == min_bucket && highest == max_bucket;
	return lowest >= min_bucket && highest <= max_bucket;
}

/*
 * Estimate the duration below which a fraction p (0 < p < 1) of a record's
 * waits lie, in milliseconds: the bucket that holds that rank, interpolated
 * linearly inside it, its bounds narrowed to the record's exact shortest
 * and longest wait.  False when the histogram cannot tell: no waits, or
 * some of them in no bucket.
 */
static inline bool
hist_percentile(const WaitStateEntry *entry, const WaitStateHistogram *hist,
				double p, double *result)
{
	double		rank;
	double		cum = 0;

	if (entry->calls <= 0 || hist->counts[QZWS_HIST_UNBUCKETED] != 0)
		return false;
	rank = p * (double) entry->calls;
	for (int i = 0; i < QZWS_HIST_BUCKETS; i++)
	{
		double		n = (double) hist->counts[i];
		double		lo;
		double		hi;
		double		v;

		if (n == 0 || cum + n < rank)
		{
			cum += n;
			continue;
		}
		lo = Max(hist_lower_ms(i), entry->min_time);
		hi = i == QZWS_HIST_BUCKETS - 1 ? entry->max_time :
			Min(hist_upper_ms(i), entry->max_time);
		if (hi < lo)
			hi = lo;
		v = lo + (hi - lo) * ((rank - cum) / n);
		*result = Min(Max(v, entry->min_time), entry->max_time);
		return true;
	}
	return false;
}

/* stats_file.cpp */
extern "C" void qzws_shmem_shutdown(int code, Datum arg);
extern void qzws_load_stats_file(void);
extern bool wait_event_is_per_run(uint32 wait_event_info);

/* history.cpp: the per-interval history of the shared table */
extern int	qzws_history_interval;
extern void qzws_history_init(void);
extern void qzws_history_shmem_request(void);
extern void qzws_history_shmem_startup(bool created);
extern void qzws_history_at_exit(void);
extern void qzws_history_load(void);
extern Size qzws_history_bytes(void);
extern bool qzws_history_bounds(TimestampTz *start, TimestampTz *end);

/*
 * How a shared record's statistics change when a process's record is
 * merged into it, and when one is loaded from the statistics file.  (How a
 * wait changes a process's record is part of the per-wait path in
 * wait_stats.cpp.)
 */

/* Merge a process's record into the shared record of the same key. */
static inline void
entry_merge(WaitStateEntry *shared, const WaitStateEntry *local)
{
	shared->calls += local->calls;
	shared->total_time += local->total_time;
	if (shared->calls == local->calls)
	{
		/* the shared record held no waits before */
		shared->min_time = local->min_time;
		shared->max_time = local->max_time;
		shared->first_seen = local->first_seen;
		shared->max_time_at = local->max_time_at;
	}
	else
	{
		if (local->min_time < shared->min_time)
			shared->min_time = local->min_time;
		if (local->max_time > shared->max_time)
		{
			shared->max_time = local->max_time;
			shared->max_time_at = local->max_time_at;
		}
	}
}

/* Replace a shared record's statistics by those read from the file. */
static inline void
entry_load(WaitStateEntry *shared, const WaitStateEntry *file)
{
	shared->calls = file->calls;
	shared->total_time = file->total_time;
	shared->min_time = file->min_time;
	shared->max_time = file->max_time;
	shared->first_seen = file->first_seen;
	shared->max_time_at = file->max_time_at;
}

/*
 * Merge a record read from the file into the shared record of the same key
 * that others read from it may have made: the file's records of one key in
 * several scopes, loaded without the setting that kept them apart.  A
 * record without waits (or with a count below zero, which only a damaged
 * file holds) adds nothing to one with waits, nor keeps its place against
 * one: its shortest and longest wait are no waits'.
 */
static inline void
entry_load_merged(WaitStateEntry *shared, const WaitStateEntry *file)
{
	if (file->calls <= 0)
	{
		if (shared->calls == 0)
			entry_load(shared, file);
		return;
	}
	if (shared->calls <= 0)
	{
		entry_load(shared, file);
		return;
	}
	shared->calls += file->calls;
	shared->total_time += file->total_time;
	if (file->min_time < shared->min_time)
		shared->min_time = file->min_time;
	if (file->max_time > shared->max_time)
	{
		shared->max_time = file->max_time;
		shared->max_time_at = file->max_time_at;
	}
	if (file->first_seen < shared->first_seen)
		shared->first_seen = file->first_seen;
}

/*
 * Number of records one eviction pass removes from a table of n; also sizes
 * the pass's work area for a table of qzws_max.
 */
static inline int32
entry_dealloc_count(int32 n)
{
	int32		k = (int32) ((int64) n * 5 / 100);

	if (k < 10)
		k = 10;
	if (k > n)
		k = n;
	return k;
}

#endif							/* QZ_WAIT_STATES_H */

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

extern "C"
{
#include "postgres.h"

#include "datatype/timestamp.h"
#include "miscadmin.h"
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

/* Settings (qz_wait_states.cpp) */
extern int	qzws_max;
extern bool qzws_save;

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
}

/* wait_stats.cpp */
extern bool qzws_timing_active;	/* this process installed the wait hooks */
extern bool qzws_install_hooks(void);
extern WaitStateEntry *entry_enter(const WaitStateKey *key, int32 *count);

/* stats_file.cpp */
extern "C" void qzws_shmem_shutdown(int code, Datum arg);
extern void qzws_load_stats_file(void);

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

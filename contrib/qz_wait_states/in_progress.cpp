/*-------------------------------------------------------------------------
 *
 * in_progress.cpp
 *		Reading the waits that processes publish: those in progress, and
 *		those ended but not yet merged into the shared table.
 *
 * Each process writes its own slot (qz_wait_states.h, PublishedWait); a
 * reader copies a slot without a lock, in the change-count protocol: it
 * retries while a write is under way.  What a slot says about the shared
 * table holds only while the reader holds the module's lock, since the
 * flush withdraws the waits it merged under the lock held exclusively:
 * readers that add published time to the table's (qz_wait_states_live(),
 * the history's sampler) copy the slots in the same hold as the records.
 *
 * contrib/qz_wait_states/in_progress.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <algorithm>

extern "C"
{
#include "catalog/pg_authid.h"
#include "fmgr.h"
#include "funcapi.h"
#include "storage/proc.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(qz_wait_states_current);
}

/* How often a reader retries a slot that its process is writing */
#define READ_TRIES	1000

/*
 * Copy slot i, whole; true if it holds a published wait of a process that
 * still has that PGPROC.  A slot that stays mid-write for all the tries
 * (its process preempted between two stores) is skipped this once.
 */
bool
qzws_read_published(int i, PublishedWait *out)
{
	volatile PublishedWait *s = &qzws_published[i];

	for (int tries = 0; tries < READ_TRIES; tries++)
	{
		uint32		before = s->changecount;

		pg_read_barrier();
		memcpy(out, (const PublishedWait *) s, sizeof(*out));
		pg_read_barrier();
		if (before == s->changecount && (before & 1) == 0)
			return out->key.wait_event_info != 0 && out->pid != 0 &&
				ProcGlobal->allProcs[i].pid == out->pid;
		pg_spin_delay();
	}
	return false;
}

/*
 * Milliseconds from one count of a slot's clock to a later one, never
 * negative.  A process that gave the counter up publishes in counts of the
 * server's timer from then on, while others may not have switched yet.
 */
static double
published_ms(const PublishedWait *s, int64 start, int64 end)
{
	int64		ns = s->tsc ? qzws_clock_ns<true>(start, end) :
		qzws_clock_ns<false>(start, end);

	return ns > 0 ? (double) ns / NS_PER_MS : 0.0;
}

/* Now, by the clock of a slot */
static inline int64
published_now(const PublishedWait *s)
{
	return s->tsc ? qzws_clock_read<true>() : qzws_clock_read<false>();
}

void
published_copy_alloc(PublishedCopy *c)
{
	c->slots = (PublishedWait *) palloc(Max(qzws_published_slots, 1) * sizeof(PublishedWait));
	c->times = (PublishedTime *) palloc(Max(2 * qzws_published_slots, 1) * sizeof(PublishedTime));
	c->n = 0;
	c->ntimes = 0;
}

static inline int
key_cmp(const ScopedWaitStateKey *a, const ScopedWaitStateKey *b)
{
	return memcmp(a, b, sizeof(ScopedWaitStateKey));
}

/*
 * Copy every published wait, and sum their time so far per key, as of the
 * clock's reading right after the copy.  Allocates nothing and raises
 * nothing, for callers that hold the module's lock.
 */
void
published_copy_take(PublishedCopy *c)
{
	int			m = 0;

	c->n = 0;
	for (int i = 0; i < qzws_published_slots; i++)
		if (qzws_read_published(i, &c->slots[c->n]))
			c->n++;
	c->now = qzws_clock_read<false>();
	c->now_tsc = qzws_tsc_ns_per_count > 0 ? qzws_clock_read<true>() : 0;

	for (int i = 0; i < c->n; i++)
	{
		const PublishedWait *s = &c->slots[i];
		PublishedTime *t = &c->times[m++];

		t->key = *published_key(s);
		t->waiting = s->end == 0;
		t->ms = published_ms(s, s->start, s->end == 0 ? (s->tsc ? c->now_tsc : c->now) : s->end);
		if (s->kept_key.wait_event_info != 0 &&
			!(s->kept_start == s->start && s->kept_end == s->end))
		{
			t = &c->times[m++];
			t->key = *published_kept_key(s);
			t->waiting = 0;
			t->ms = published_ms(s, s->kept_start, s->kept_end);
		}
	}

	/* one entry per key */
	std::sort(c->times, c->times + m, [](const PublishedTime &a, const PublishedTime &b) {
		return key_cmp(&a.key, &b.key) < 0;
	});
	c->ntimes = 0;
	for (int i = 0; i < m; i++)
	{
		if (c->ntimes > 0 && key_cmp(&c->times[c->ntimes - 1].key, &c->times[i].key) == 0)
		{
			c->times[c->ntimes - 1].ms += c->times[i].ms;
			c->times[c->ntimes - 1].waiting += c->times[i].waiting;
		}
		else
			c->times[c->ntimes++] = c->times[i];
	}
}

/* The published time of a key in a copy, or NULL if it has none */
const PublishedTime *
published_time_of(const PublishedCopy *c, const ScopedWaitStateKey *key)
{
	const PublishedTime *begin = c->times;
	const PublishedTime *end = c->times + c->ntimes;
	const PublishedTime *t = std::lower_bound(begin, end, *key,
											  [](const PublishedTime &a, const ScopedWaitStateKey &k) {
												  return key_cmp(&a.key, &k) < 0;
											  });

	return t != end && key_cmp(&t->key, key) == 0 ? t : NULL;
}

void
published_reading_alloc(PublishedReading *r)
{
	published_copy_alloc(&r->first);
	published_copy_alloc(&r->chunk);
	r->first_used = (bool *) palloc(Max(2 * qzws_published_slots, 1) * sizeof(bool));
	published_reading_reset(r);
}

/* Before a new read: no key of first is taken */
void
published_reading_reset(PublishedReading *r)
{
	memset(r->first_used, 0, Max(2 * qzws_published_slots, 1) * sizeof(bool));
}

/*
 * The published time of a record's key, from the copy of the hold in which
 * the record was copied, or NULL; the key of first is taken by the record.
 */
const PublishedTime *
published_reading_take(PublishedReading *r, const PublishedCopy *hold,
					   const ScopedWaitStateKey *key)
{
	const PublishedTime *f = published_time_of(&r->first, key);

	if (f)
		r->first_used[f - r->first.times] = true;
	return hold == &r->first ? f : published_time_of(hold, key);
}

/* Number of output columns of qz_wait_states_current(), before dbid and userid */
#define QZWS_CURRENT_COLS	7

/*
 * One row per process in a wait now.  Query ids as pg_stat_activity shows
 * them: to roles with the privileges of pg_read_all_stats or of the role
 * the process runs as; for others NULL.  Its database and the role of the
 * statement while they are tracked, else NULL.
 */
Datum
qz_wait_states_current(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	bool		read_all;
	PublishedWait s;
	int64		now;
	TimestampTz now_ts;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_published == NULL)
		return (Datum) 0;

	read_all = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	for (int i = 0; i < qzws_published_slots; i++)
	{
		Datum		values[QZWS_CURRENT_COLS + 2];
		bool		nulls[QZWS_CURRENT_COLS + 2] = {false};
		Oid			role = ProcGlobal->allProcs[i].roleId;
		double		ms;

		if (!qzws_read_published(i, &s) || s.end != 0)
			continue;
		now = published_now(&s);
		now_ts = GetCurrentTimestamp();
		ms = published_ms(&s, s.start, now);

		values[0] = Int32GetDatum(s.pid);
		values[1] = PointerGetDatum(cstring_to_text(
			GetBackendTypeDesc((BackendType) s.key.backend_type)));
		if (read_all || (OidIsValid(role) && has_privs_of_role(GetUserId(), role)))
			values[2] = Int64GetDatum(s.key.queryid);
		else
			nulls[2] = true;
		wait_event_to_values(s.key.wait_event_info, values + 3, nulls + 3);
		values[5] = TimestampTzGetDatum(now_ts - (TimestampTz) (ms * 1000.0));
		values[6] = Float8GetDatum(ms);
		scope_to_values(s.scope, values + QZWS_CURRENT_COLS, nulls + QZWS_CURRENT_COLS);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}

	return (Datum) 0;
}

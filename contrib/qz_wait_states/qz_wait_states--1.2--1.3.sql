/* contrib/qz_wait_states/qz_wait_states--1.2--1.3.sql */

-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION qz_wait_states UPDATE TO '1.3'" to load this file. \quit

-- Whether a wait is idle: a process waiting for work rather than for
-- something its work needs (the main loops' Activity events, a client's
-- next command, sleeps that are asked for).  The views of this version
-- mark idle waits with it; those of 1.2 spell the same list out.
CREATE FUNCTION qz_wait_states_idle(wait_event_type text, wait_event text)
RETURNS boolean
AS $$
  SELECT coalesce(wait_event_type = 'Activity'
                  OR (wait_event_type, wait_event) IN
                     (('Client', 'ClientRead'),
                      ('Client', 'WalSenderWaitForWal'),
                      ('Extension', 'QzWaitStatesHistoryMain'),
                      ('Timeout', 'BaseBackupThrottle'),
                      ('Timeout', 'CheckpointWriteDelay'),
                      ('Timeout', 'PgSleep'),
                      ('Timeout', 'RecoveryApplyDelay'),
                      ('Timeout', 'RecoveryRetrieveRetryInterval'),
                      ('Timeout', 'VacuumDelay'),
                      ('Timeout', 'WalSummarizerError')),
                  false)
$$
LANGUAGE sql IMMUTABLE PARALLEL SAFE;

-- The waits in progress now, one row per process in a wait: since when
-- (for a wait the server resumed after a wake-up, since its first piece)
-- and for how long so far.  Query ids as pg_stat_activity shows them: to
-- roles with the privileges of pg_read_all_stats or of the process's role.
CREATE FUNCTION qz_wait_states_current(
    OUT pid integer,
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT wait_start timestamp with time zone,
    OUT waiting_ms double precision
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_current'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_current AS
  SELECT pid, backend_type, queryid, wait_event_type, wait_event,
         wait_start, waiting_ms,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle
    FROM qz_wait_states_current();

GRANT SELECT ON qz_wait_states_current TO PUBLIC;

-- Per wait state, the wait time so far: the shared record's total and the
-- time of the waits that processes have published and not yet merged into
-- it, those in progress up to now.  Each key's record and the waits of that
-- key are read at one moment with respect to the merges, so that the
-- difference of two readings is the wait time between them.  first_seen,
-- calls and total_time are NULL, 0 and 0 for a key without a record.
CREATE FUNCTION qz_wait_states_live(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT first_seen timestamp with time zone,
    OUT calls bigint,
    OUT total_time double precision,
    OUT wait_time double precision,
    OUT waiting integer
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_live'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_live AS
  SELECT backend_type, queryid, wait_event_type, wait_event,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle,
         first_seen, calls, total_time, wait_time, waiting
    FROM qz_wait_states_live();

GRANT SELECT ON qz_wait_states_live TO PUBLIC;

-- History samples gain the interval's shortest wait, where the record
-- tells it, and the time waited inside the interval, waits in progress at
-- its end included.
DROP VIEW qz_wait_states_history;
DROP FUNCTION qz_wait_states_history(timestamp with time zone, timestamp with time zone);

CREATE FUNCTION qz_wait_states_history(
    since timestamp with time zone DEFAULT NULL,
    until timestamp with time zone DEFAULT NULL,
    OUT sample_start timestamp with time zone,
    OUT sample_end timestamp with time zone,
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT calls bigint,
    OUT total_time double precision,
    OUT max_time double precision,
    OUT kept boolean,
    OUT reset boolean,
    OUT evictions bigint,
    OUT buckets bigint[],
    OUT min_time double precision,
    OUT wait_time double precision
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_history'
LANGUAGE C CALLED ON NULL INPUT VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_history AS
  SELECT sample_start, sample_end, backend_type, queryid,
         wait_event_type, wait_event,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle,
         calls, total_time, max_time, kept, reset, evictions, buckets,
         min_time, wait_time
    FROM qz_wait_states_history();

GRANT SELECT ON qz_wait_states_history TO PUBLIC;

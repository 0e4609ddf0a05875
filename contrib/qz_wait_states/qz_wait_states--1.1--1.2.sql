/* contrib/qz_wait_states/qz_wait_states--1.1--1.2.sql */

-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION qz_wait_states UPDATE TO '1.2'" to load this file. \quit

-- The module's state gains the waits dropped because the module's lock
-- stayed busy (counted per wait, since the last reset), the clock that
-- times the waits, and the history's ring: its size and the time it covers.
-- The history is a sample of the shared table per interval, kept by a
-- background worker in a ring in shared memory.
DROP VIEW qz_wait_states_info;
DROP FUNCTION qz_wait_states_info();

CREATE FUNCTION qz_wait_states_info(
    OUT dealloc bigint,
    OUT stats_reset timestamp with time zone,
    OUT timing_active boolean,
    OUT dropped bigint,
    OUT timer text,
    OUT history_bytes bigint,
    OUT history_start timestamp with time zone,
    OUT history_end timestamp with time zone
)
RETURNS record
AS 'MODULE_PATHNAME', 'qz_wait_states_info'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_info AS
  SELECT * FROM qz_wait_states_info();

GRANT SELECT ON qz_wait_states_info TO PUBLIC;

-- One row per sample and kept key, and per sample, backend type and wait
-- event for the other keys (kept false, no query id), of the samples that
-- overlap [since, until].  buckets: the interval's histogram counts, the
-- 32 buckets of qz_wait_states_histogram and the waits of no bucket last.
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
    OUT buckets bigint[]
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_history'
LANGUAGE C CALLED ON NULL INPUT VOLATILE PARALLEL SAFE;

-- The view marks idle waits as the view qz_wait_states does.
CREATE VIEW qz_wait_states_history AS
  SELECT sample_start, sample_end, backend_type, queryid,
         wait_event_type, wait_event,
         coalesce(wait_event_type = 'Activity'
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
                  false) AS idle,
         calls, total_time, max_time, kept, reset, evictions, buckets
    FROM qz_wait_states_history();

GRANT SELECT ON qz_wait_states_history TO PUBLIC;

-- The history's worker sleeps between samples on an event of its own:
-- idle, as the main loops of the server's processes.
DROP VIEW qz_wait_states;
CREATE VIEW qz_wait_states AS
  SELECT backend_type, queryid, wait_event_type, wait_event, idle,
         calls, total_time,
         total_time / calls AS mean_time,
         min_time, max_time,
         p50_time, p95_time, p99_time,
         -- in numeric, which cannot overflow: a damaged statistics file can
         -- bring totals whose float sum would, and fail every read
         CASE WHEN NOT idle THEN
           (100 * total_time::numeric /
            NULLIF(sum(total_time::numeric) FILTER (WHERE NOT idle) OVER (), 0))::float8
         END AS share,
         first_seen, max_time_at
    FROM (SELECT d.*,
                 coalesce(d.wait_event_type = 'Activity'
                          OR (d.wait_event_type, d.wait_event) IN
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
                          false) AS idle
            FROM qz_wait_states_data_percentiles() d) s;

GRANT SELECT ON qz_wait_states TO PUBLIC;

/* contrib/qz_wait_states/qz_wait_states--1.0.sql */

-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION qz_wait_states" to load this file. \quit

-- Waits of the calling process not yet flushed into the shared statistics.
-- It reads the caller's own memory, so it must run in the leader.
CREATE FUNCTION qz_wait_states_backend_data(
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT calls bigint,
    OUT total_time double precision,
    OUT min_time double precision,
    OUT max_time double precision,
    OUT first_seen timestamp with time zone,
    OUT max_time_at timestamp with time zone
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_backend_data'
LANGUAGE C VOLATILE PARALLEL RESTRICTED;

-- Waits of all processes, as flushed so far.  Roles without the privileges
-- of pg_read_all_stats see every row, with a null queryid.
CREATE FUNCTION qz_wait_states_data(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT calls bigint,
    OUT total_time double precision,
    OUT min_time double precision,
    OUT max_time double precision,
    OUT first_seen timestamp with time zone,
    OUT max_time_at timestamp with time zone
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_data'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE FUNCTION qz_wait_states_reset()
RETURNS void
AS 'MODULE_PATHNAME', 'qz_wait_states_reset'
LANGUAGE C VOLATILE PARALLEL SAFE;

-- Resetting is for the superuser, or whom it grants it to.
REVOKE ALL ON FUNCTION qz_wait_states_reset() FROM PUBLIC;

-- Eviction passes since the last reset, when that was (the server's start,
-- if it has not been reset since), and whether waits are being timed: not
-- on a server without the wait-event hooks.
CREATE FUNCTION qz_wait_states_info(
    OUT dealloc bigint,
    OUT stats_reset timestamp with time zone,
    OUT timing_active boolean
)
RETURNS record
AS 'MODULE_PATHNAME', 'qz_wait_states_info'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_info AS
  SELECT * FROM qz_wait_states_info();

-- The shared statistics with what users compute from them.  "idle" marks
-- waits that are idleness rather than work: a process's idle main loop, a
-- session waiting for its client's next command, a deliberate sleep or
-- throttling delay.  "share" is the percentage of all non-idle wait time of
-- the server; idle rows have none.
CREATE VIEW qz_wait_states AS
  SELECT backend_type, queryid, wait_event_type, wait_event, idle,
         calls, total_time,
         total_time / calls AS mean_time,
         min_time, max_time,
         CASE WHEN NOT idle THEN
           100 * total_time /
           NULLIF(sum(total_time) FILTER (WHERE NOT idle) OVER (), 0)
         END AS share,
         first_seen, max_time_at
    FROM (SELECT d.*,
                 coalesce(d.wait_event_type = 'Activity'
                          OR (d.wait_event_type, d.wait_event) IN
                             (('Client', 'ClientRead'),
                              ('Client', 'WalSenderWaitForWal'),
                              ('Timeout', 'BaseBackupThrottle'),
                              ('Timeout', 'CheckpointWriteDelay'),
                              ('Timeout', 'PgSleep'),
                              ('Timeout', 'RecoveryApplyDelay'),
                              ('Timeout', 'RecoveryRetrieveRetryInterval'),
                              ('Timeout', 'VacuumDelay'),
                              ('Timeout', 'WalSummarizerError')),
                          false) AS idle
            FROM qz_wait_states_data() d) s;

GRANT SELECT ON qz_wait_states, qz_wait_states_info TO PUBLIC;

/* contrib/qz_wait_states/qz_wait_states--1.0--1.1.sql */

-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION qz_wait_states UPDATE TO '1.1'" to load this file. \quit

-- The histogram of every wait state: one row per non-empty bucket, with
-- its bounds in milliseconds (the last bucket has no upper bound) and the
-- waits up to and including it.  Waits loaded from a statistics file
-- without a usable histogram are counted in a last row without bounds.
-- No rows while qz_wait_states.track_histogram is off.  Roles without the
-- privileges of pg_read_all_stats see every row, with a null queryid.
CREATE FUNCTION qz_wait_states_histogram(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT lower_ms double precision,
    OUT upper_ms double precision,
    OUT calls bigint,
    OUT cumulative_calls bigint
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_histogram'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_histogram AS
  SELECT * FROM qz_wait_states_histogram();

-- qz_wait_states_data() with estimates of the median and the 95th and 99th
-- percentile of the durations, from the histogram in the same reading of
-- the shared table; null where the histogram cannot tell.
CREATE FUNCTION qz_wait_states_data_percentiles(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT calls bigint,
    OUT total_time double precision,
    OUT min_time double precision,
    OUT max_time double precision,
    OUT first_seen timestamp with time zone,
    OUT max_time_at timestamp with time zone,
    OUT p50_time double precision,
    OUT p95_time double precision,
    OUT p99_time double precision
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_data_percentiles'
LANGUAGE C VOLATILE PARALLEL SAFE;

-- The view gains the percentiles, next to the other times.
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
                              ('Timeout', 'BaseBackupThrottle'),
                              ('Timeout', 'CheckpointWriteDelay'),
                              ('Timeout', 'PgSleep'),
                              ('Timeout', 'RecoveryApplyDelay'),
                              ('Timeout', 'RecoveryRetrieveRetryInterval'),
                              ('Timeout', 'VacuumDelay'),
                              ('Timeout', 'WalSummarizerError')),
                          false) AS idle
            FROM qz_wait_states_data_percentiles() d) s;

GRANT SELECT ON qz_wait_states, qz_wait_states_histogram TO PUBLIC;

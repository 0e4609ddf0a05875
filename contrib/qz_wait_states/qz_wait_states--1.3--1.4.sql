/* contrib/qz_wait_states/qz_wait_states--1.3--1.4.sql */

-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION qz_wait_states UPDATE TO '1.4'" to load this file. \quit

-- Every reader gains the database and the role of a record, which are part
-- of its key while qz_wait_states.track_database_user is on, and NULL
-- otherwise: the same query and wait event in two databases, or run by two
-- roles, are then two records.  Query ids are shown to roles with the
-- privileges of pg_read_all_stats, and to a role for the records of its
-- own.
DROP VIEW qz_wait_states;
DROP VIEW qz_wait_states_histogram;
DROP VIEW qz_wait_states_history;
DROP VIEW qz_wait_states_current;
DROP VIEW qz_wait_states_live;
DROP FUNCTION qz_wait_states_backend_data();
DROP FUNCTION qz_wait_states_data();
DROP FUNCTION qz_wait_states_data_percentiles();
DROP FUNCTION qz_wait_states_histogram();
DROP FUNCTION qz_wait_states_history(timestamp with time zone, timestamp with time zone);
DROP FUNCTION qz_wait_states_current();
DROP FUNCTION qz_wait_states_live();

CREATE FUNCTION qz_wait_states_backend_data(
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT calls bigint,
    OUT total_time double precision,
    OUT min_time double precision,
    OUT max_time double precision,
    OUT first_seen timestamp with time zone,
    OUT max_time_at timestamp with time zone,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_backend_data'
LANGUAGE C VOLATILE PARALLEL RESTRICTED;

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
    OUT max_time_at timestamp with time zone,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_data'
LANGUAGE C VOLATILE PARALLEL SAFE;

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
    OUT p99_time double precision,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_data_percentiles'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE FUNCTION qz_wait_states_histogram(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT lower_ms double precision,
    OUT upper_ms double precision,
    OUT calls bigint,
    OUT cumulative_calls bigint,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_histogram'
LANGUAGE C VOLATILE PARALLEL SAFE;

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
    OUT wait_time double precision,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_history'
LANGUAGE C CALLED ON NULL INPUT VOLATILE PARALLEL SAFE;

CREATE FUNCTION qz_wait_states_current(
    OUT pid integer,
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT wait_start timestamp with time zone,
    OUT waiting_ms double precision,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_current'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE FUNCTION qz_wait_states_live(
    OUT backend_type text,
    OUT queryid bigint,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT first_seen timestamp with time zone,
    OUT calls bigint,
    OUT total_time double precision,
    OUT wait_time double precision,
    OUT waiting integer,
    OUT dbid oid,
    OUT userid oid
)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'qz_wait_states_live'
LANGUAGE C VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states AS
  SELECT backend_type, dbid, userid, queryid, wait_event_type, wait_event, idle,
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
                 qz_wait_states_idle(d.wait_event_type, d.wait_event) AS idle
            FROM qz_wait_states_data_percentiles() d) s;

CREATE VIEW qz_wait_states_histogram AS
  SELECT backend_type, dbid, userid, queryid, wait_event_type, wait_event,
         lower_ms, upper_ms, calls, cumulative_calls
    FROM qz_wait_states_histogram();

CREATE VIEW qz_wait_states_history AS
  SELECT sample_start, sample_end, backend_type, dbid, userid, queryid,
         wait_event_type, wait_event,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle,
         calls, total_time, max_time, kept, reset, evictions, buckets,
         min_time, wait_time
    FROM qz_wait_states_history();

CREATE VIEW qz_wait_states_current AS
  SELECT pid, backend_type, dbid, userid, queryid, wait_event_type, wait_event,
         wait_start, waiting_ms,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle
    FROM qz_wait_states_current();

CREATE VIEW qz_wait_states_live AS
  SELECT backend_type, dbid, userid, queryid, wait_event_type, wait_event,
         qz_wait_states_idle(wait_event_type, wait_event) AS idle,
         first_seen, calls, total_time, wait_time, waiting
    FROM qz_wait_states_live();

GRANT SELECT ON qz_wait_states, qz_wait_states_histogram, qz_wait_states_history,
  qz_wait_states_current, qz_wait_states_live TO PUBLIC;

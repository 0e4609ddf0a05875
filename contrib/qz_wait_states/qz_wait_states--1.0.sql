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

-- Waits of all processes, as flushed so far.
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

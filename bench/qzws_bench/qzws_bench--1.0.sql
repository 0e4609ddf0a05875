\echo Use "CREATE EXTENSION qzws_bench" to load this file. \quit

-- Nanoseconds per wait of n waits through the server's own wait reporting,
-- cycling over the given number of distinct wait event codes.
CREATE FUNCTION qzws_bench_waits(n int, keys int DEFAULT 1)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Nanoseconds per pair of interval timer reads, the clock work of one timed
-- wait.
CREATE FUNCTION qzws_bench_timer(n int)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- n waits on PgSleep, each under its own query id from first_queryid on:
-- n distinct keys in this process's table.
CREATE FUNCTION qzws_bench_fill(n int, first_queryid bigint)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Milliseconds taken by one waiting call of the server's wait flush hook;
-- NULL when the server has none installed.
CREATE FUNCTION qzws_bench_flush()
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Milliseconds taken by each of n executions of a query, timed in the
-- server so that the client's round trips stay out of the figure.
CREATE FUNCTION qzws_bench_time(query text, n int)
RETURNS SETOF float8 LANGUAGE plpgsql AS $$
DECLARE
	t0 timestamptz;
BEGIN
	FOR i IN 1..n LOOP
		t0 := clock_timestamp();
		EXECUTE query;
		RETURN NEXT extract(epoch FROM clock_timestamp() - t0) * 1000;
	END LOOP;
END
$$;

-- One eviction pass: fill the shared table to exactly max records, then
-- time the flush of one new key into it.  All in one statement, so that no
-- flush of this session's other waits comes in between; before and after
-- are the numbers of records around the timed flush.
CREATE FUNCTION qzws_bench_evict(max int, first_queryid bigint,
	OUT ms float8, OUT before bigint, OUT after bigint)
LANGUAGE plpgsql AS $$
BEGIN
	PERFORM qzws_bench_flush();
	PERFORM qzws_bench_fill(max - (SELECT count(*) FROM qz_wait_states_data())::int,
							first_queryid);
	PERFORM qzws_bench_flush();
	before := (SELECT count(*) FROM qz_wait_states_data());
	PERFORM qzws_bench_fill(1, first_queryid + max);
	ms := qzws_bench_flush();
	after := (SELECT count(*) FROM qz_wait_states_data());
END
$$;

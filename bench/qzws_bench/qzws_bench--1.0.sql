\echo Use "CREATE EXTENSION qzws_bench" to load this file. \quit

-- Nanoseconds per wait of n waits through the server's own wait reporting,
-- cycling over the given number of distinct wait event codes.
CREATE FUNCTION qzws_bench_waits(n int, keys int DEFAULT 1)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Nanoseconds per pair of interval timer reads, the clock work of one timed
-- wait.
CREATE FUNCTION qzws_bench_timer(n int)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Nanoseconds per bare pair of clock_gettime(CLOCK_MONOTONIC) calls, with
-- none of a timer function's arithmetic.
CREATE FUNCTION qzws_bench_clock_pair(n int)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- n waits on PgSleep, each under its own query id from first_queryid on:
-- n distinct keys in this process's table.
CREATE FUNCTION qzws_bench_fill(n int, first_queryid bigint)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Milliseconds taken by one waiting call of the server's wait flush hook;
-- NULL when the server has none installed.
CREATE FUNCTION qzws_bench_flush()
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- n waits of wait_ns nanoseconds each under the given query id, moved
-- between two CPUs inside each wait with migrate; their total in
-- milliseconds by CLOCK_MONOTONIC, read just outside the wait reporting.
CREATE FUNCTION qzws_bench_agree(n int, wait_ns bigint, migrate bool, queryid bigint)
RETURNS float8 AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- Bytes that qz_wait_states took of the storage of this process's own table.
CREATE FUNCTION qzws_bench_storage_bytes()
RETURNS bigint AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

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
-- time the flush of one new key into it, which sets off a pass.  All in one
-- statement, so that no flush of this session's other waits comes in
-- between, and with the slow counting before the filling flush, so that
-- little time passes between the two flushes, when another process's flush
-- into the full table would make the pass instead.  A wait of this
-- session's own while it counts (on the module's lock, say) adds a key of
-- its own and makes the filling flush evict; then it fills again.  passes:
-- the eviction passes that the timed flush made, null if the table could
-- not be filled.
CREATE FUNCTION qzws_bench_evict(max int, first_queryid bigint,
	OUT ms float8, OUT passes bigint)
LANGUAGE plpgsql AS $$
DECLARE
	n int;
	p0 bigint;
	p1 bigint;
	next_queryid bigint := first_queryid;
BEGIN
	FOR try IN 1..5 LOOP
		PERFORM qzws_bench_flush();
		n := (SELECT count(*) FROM qz_wait_states_data());
		p0 := (SELECT dealloc FROM qz_wait_states_info());
		PERFORM qzws_bench_fill(max - n, next_queryid);
		next_queryid := next_queryid + max - n;
		PERFORM qzws_bench_flush();
		p1 := (SELECT dealloc FROM qz_wait_states_info());
		IF p1 = p0 THEN
			PERFORM qzws_bench_fill(1, next_queryid);
			ms := qzws_bench_flush();
			passes := (SELECT dealloc FROM qz_wait_states_info()) - p1;
			RETURN;
		END IF;
	END LOOP;
END
$$;

-- A reader's copy of qz_wait_states' shared table, made as the module's
-- readers make it: holds of the lock of up to chunk entries each (0: one
-- hold for the whole table).  max and entry_size: the server's
-- qz_wait_states.max and the module's entry size (336 bytes with
-- histograms, 72 without).
CREATE FUNCTION qzws_bench_copy(chunk int, max int, entry_size int,
	OUT holds bigint, OUT copied bigint, OUT max_ms float8, OUT total_ms float8,
	OUT buffer_bytes bigint)
AS 'MODULE_PATHNAME' LANGUAGE C STRICT;


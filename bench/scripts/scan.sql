-- A sequential scan of a table larger than a quarter of shared buffers,
-- read through a small ring: every read is a wait, from the page cache.
SELECT count(*) FROM scan_t;

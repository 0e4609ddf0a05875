/*
 * Unit tests of how a wait state's statistics change when a process's
 * record is merged into the shared table and when one is loaded from the
 * file, of the size of an eviction pass, and of the histograms: buckets,
 * agreement with a record, percentiles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "qz_wait_states.h"

namespace
{

// The braces zero the key, the scope-independent lock word and whatever else the record holds, so
// two records built here can differ in the six statistics alone. Times are in milliseconds.
WaitStateEntry
stats(int64 calls, double total, double min, double max,
	  TimestampTz first, TimestampTz max_at)
{
	WaitStateEntry e{};

	e.calls = calls;
	e.total_time = total;
	e.min_time = min;
	e.max_time = max;
	e.first_seen = first;
	e.max_time_at = max_at;
	return e;
}

/* The statistics of a record, as a case expects them */
void
expect_stats(const WaitStateEntry &s, const WaitStateEntry &expect, const char *name)
{
	// The checks do not stop at the first mismatch, so a failing case reports each field that is
	// off. Times are compared to within a few units in the last place, as sums such as 9.0 + 0.1
	// need not be exact.
	EXPECT_EQ(s.calls, expect.calls) << name;
	EXPECT_DOUBLE_EQ(s.total_time, expect.total_time) << name;
	EXPECT_DOUBLE_EQ(s.min_time, expect.min_time) << name;
	EXPECT_DOUBLE_EQ(s.max_time, expect.max_time) << name;
	EXPECT_EQ(s.first_seen, expect.first_seen) << name;
	EXPECT_EQ(s.max_time_at, expect.max_time_at) << name;
}

// A shared entry of zero calls has a min_time of 0 that is no measurement: compared as one, it
// would beat the process's 1.0 and stay. In the second case calls and totals add up (5 + 2, 9.0 +
// 5.0), the maximum 4.0 brings its own max_time_at of 20, and first_seen keeps the shared 1.
TEST(Merge, Cases)
{
	struct Case
	{
		const char *name;
		WaitStateEntry shared;
		WaitStateEntry local;
		WaitStateEntry expect;
	} cases[] = {
		{"into a fresh shared entry: copied",
			stats(0, 0, 0, 0, 0, 0),
			stats(2, 5.0, 1.0, 4.0, 10, 20),
			stats(2, 5.0, 1.0, 4.0, 10, 20)},
		{"larger max and smaller min from the process",
			stats(5, 9.0, 0.5, 3.0, 1, 2),
			stats(2, 5.0, 1.0, 4.0, 10, 20),
			stats(7, 14.0, 0.5, 4.0, 1, 20)},
		{"smaller min from the process, max stays",
			stats(5, 9.0, 0.5, 3.0, 1, 2),
			stats(1, 0.1, 0.1, 0.1, 10, 10),
			stats(6, 9.1, 0.1, 3.0, 1, 2)},
		{"equal min and max change nothing, first_seen stays",
			stats(5, 9.0, 0.5, 3.0, 100, 200),
			stats(2, 3.5, 0.5, 3.0, 10, 20),
			stats(7, 12.5, 0.5, 3.0, 100, 200)},
	};

	for (const Case &c : cases)
	{
		// The merge writes into its first argument, so it gets a copy and the case table stays as
		// written.
		WaitStateEntry s = c.shared;

		entry_merge(&s, &c.local);
		expect_stats(s, c.expect, c.name);
	}
}

TEST(Load, ReplacesStatisticsButNotKeyOrLockWord)
{
	WaitStateEntry s = stats(5, 9.0, 0.5, 3.0, 1, 2);
	WaitStateEntry f = stats(1, 2.0, 2.0, 2.0, 7, 8);

	s.key.queryid = 42;
	s.lock_word = 0;
	f.key.queryid = 42;
	// A nonzero word in the file's record makes a copy of the whole struct show up: the shared
	// entry's word must still be 0 after the load.
	f.lock_word = 0xdeadbeef;
	entry_load(&s, &f);
	EXPECT_EQ(s.calls, 1);
	EXPECT_DOUBLE_EQ(s.total_time, 2.0);
	EXPECT_DOUBLE_EQ(s.min_time, 2.0);
	EXPECT_DOUBLE_EQ(s.max_time, 2.0);
	EXPECT_EQ(s.first_seen, 7);
	EXPECT_EQ(s.max_time_at, 8);
	EXPECT_EQ(s.lock_word, 0u);
}

/* Records of one key in several scopes, loaded without the setting */
TEST(LoadMerged, Cases)
{
	// Unlike the merge above, this load takes the earlier first_seen: 100 against the file's 10
	// gives 10, while 300 leaves 100. Records whose calls are zero or negative count as empty on
	// either side, so a maximum of 50.0 in one must not leak into the result.
	struct Case
	{
		const char *name;
		WaitStateEntry shared;
		WaitStateEntry file;
		WaitStateEntry expect;
	} cases[] = {
		{"the first record of the key: loaded as it is",
			stats(0, 0, 0, 0, 0, 0),
			stats(2, 5.0, 1.0, 4.0, 10, 20),
			stats(2, 5.0, 1.0, 4.0, 10, 20)},
		{"an earlier first_seen and a longer wait from the file",
			stats(5, 9.0, 0.5, 3.0, 100, 200),
			stats(2, 5.0, 1.0, 4.0, 10, 20),
			stats(7, 14.0, 0.5, 4.0, 10, 20)},
		{"a shorter wait from the file, a later first_seen stays out",
			stats(5, 9.0, 0.5, 3.0, 100, 200),
			stats(1, 0.1, 0.1, 0.1, 300, 300),
			stats(6, 9.1, 0.1, 3.0, 100, 200)},
		{"a record without waits adds nothing, its times neither",
			stats(5, 9.0, 0.5, 3.0, 100, 200),
			stats(0, 2.0, 0.01, 50.0, 1, 2),
			stats(5, 9.0, 0.5, 3.0, 100, 200)},
		{"nor does one of a count below zero",
			stats(5, 9.0, 0.5, 3.0, 100, 200),
			stats(-1, 2.0, 0.01, 50.0, 1, 2),
			stats(5, 9.0, 0.5, 3.0, 100, 200)},
		{"a record with waits takes the place of one without",
			stats(-1, 2.0, 0.01, 50.0, 1, 2),
			stats(2, 5.0, 1.0, 4.0, 10, 20),
			stats(2, 5.0, 1.0, 4.0, 10, 20)},
	};

	for (const Case &c : cases)
	{
		WaitStateEntry s = c.shared;

		entry_load_merged(&s, &c.file);
		expect_stats(s, c.expect, c.name);
	}
}

TEST(Dealloc, VictimCount)
{
	// The size is 5% of n, at least 10, but no more than n itself: 199 gives 9 and is raised to
	// 10, 220 gives 11, and 5 stays 5. The last case overflows 32 bits if n is multiplied by 5
	// before dividing.
	struct
	{
		int32		n;
		int32		k;
	} cases[] = {
		{100, 10}, {199, 10}, {200, 10}, {220, 11}, {1000, 50},
		{10000, 500}, {5, 5}, {0x3FFFFFFF, 53687091},
	};

	for (auto c : cases)
		EXPECT_EQ(entry_dealloc_count(c.n), c.k) << "n = " << c.n;
}

/* The bucket of a duration as defined: floor(log2(us)) + 1, 0 below 1 us */
uint64
reference_bucket(uint64 ns)
{
	// For 64000 ns, us is 64: the loop passes 2^0 to 2^6 and stops at 128 with b = 7. The limit of
	// 31 makes the last bucket open-ended.
	uint64		us = ns / 1000;
	uint64		b = 0;

	while (b < 31 && us >= (UINT64CONST(1) << b))
		b++;
	return b;
}

TEST(Histogram, Buckets)
{
	struct
	{
		uint64		ns;
		uint64		bucket;
	} cases[] = {
		{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {3999, 2},
		{4000, 3}, {64000, 7}, {127999, 7}, {0x7FFFFFFF, 22}, {0x80000000, 22},
		{UINT64CONST(1073741823999), 30}, {UINT64CONST(1073741824000), 31},
		{UINT64CONST(1) << 62, 31},
	};

	for (auto c : cases)
		EXPECT_EQ(hist_bucket(c.ns), c.bucket) << "ns = " << c.ns;

	/* the multiply that replaces the division, on both sides of its limit */
	for (uint64 ns = 0x80000000 - 3000000; ns < 0x80000000 + 3000000; ns += 7)
		ASSERT_EQ(hist_bucket(ns), reference_bucket(ns)) << "ns = " << ns;
	for (uint64 k = 0; k < 40; k++)
	{
		// The bound is 2^k microseconds, where bucket k + 1 begins; from k = 30 on both sides of
		// it fall into bucket 31.
		uint64		bound = (UINT64CONST(1000) << k);

		for (uint64 ns = bound - 2; ns <= bound + 2; ns++)
			ASSERT_EQ(hist_bucket(ns), reference_bucket(ns)) << "ns = " << ns;
	}
}

TEST(Histogram, BucketOfRecordTimes)
{
	/* a record's time is ns / 1e6: the same bucket as the wait's ns */
	for (uint64 k = 0; k < 40; k++)
	{
		uint64		bound = (UINT64CONST(1000) << k);

		// The conversion to milliseconds rounds, and just at an edge that could move a wait to the
		// neighbouring bucket: 1999 ns must stay in bucket 1 and 2000 ns in bucket 2.
		for (uint64 ns = bound - 1; ns <= bound + 1; ns++)
			EXPECT_EQ(hist_bucket_of_ms((double) ns / 1000000.0), (int) hist_bucket(ns))
				<< "ns = " << ns;
	}
	// Values that no wait can have give -1, whereas positive infinity, like any huge time, lands
	// in the open last bucket.
	EXPECT_EQ(hist_bucket_of_ms(-0.5), -1);
	EXPECT_EQ(hist_bucket_of_ms(std::nan("")), -1);
	EXPECT_EQ(hist_bucket_of_ms(-INFINITY), -1);
	EXPECT_EQ(hist_bucket_of_ms(INFINITY), 31);
	EXPECT_EQ(hist_bucket_of_ms(1e300), 31);
}

// Index 32 holds the waits in no bucket. An index given twice keeps its last count, not the sum.
WaitStateHistogram
hist(std::initializer_list<std::pair<int, uint64>> counts)
{
	WaitStateHistogram h{};

	for (auto c : counts)
		h.counts[c.first] = c.second;
	return h;
}

TEST(Histogram, Agrees)
{
	/* 4 waits from 0.1 ms (bucket 7) to 5 ms (bucket 13) */
	WaitStateEntry e = stats(4, 7.0, 0.1, 5.0, 1, 2);
	// With all waits in buckets, the lowest and highest used ones must be those of min and max.
	// Waits in no bucket relax this to lying between them. In the last case 5 + UINT64_MAX wraps
	// to 4, equal to calls, so the sum needs an overflow check.
	struct
	{
		const char *name;
		WaitStateHistogram h;
		bool		agrees;
	} cases[] = {
		{"buckets of min and max", hist({{7, 1}, {10, 2}, {13, 1}}), true},
		{"all in no bucket", hist({{32, 4}}), true},
		{"some in no bucket, inside", hist({{10, 2}, {32, 2}}), true},
		{"some in no bucket, below min", hist({{6, 2}, {32, 2}}), false},
		{"counts short of calls", hist({{7, 1}, {13, 1}}), false},
		{"counts above calls", hist({{7, 2}, {10, 2}, {13, 1}}), false},
		{"lowest above min's bucket", hist({{8, 3}, {13, 1}}), false},
		{"highest below max's bucket", hist({{7, 3}, {12, 1}}), false},
		{"sum wraps around to calls",
			hist({{7, 5}, {13, UINT64_MAX}}), false},
	};

	for (const auto &c : cases)
		EXPECT_EQ(hist_agrees(&e, &c.h), c.agrees) << c.name;

	// The counts add up to the 2 calls, so the minimum alone must cause the refusal.
	WaitStateEntry bad = stats(2, 1.0, std::nan(""), 5.0, 1, 2);
	WaitStateHistogram h = hist({{7, 1}, {13, 1}});

	EXPECT_FALSE(hist_agrees(&bad, &h)) << "min not a number";
	bad = stats(-1, 1.0, 0.1, 5.0, 1, 2);
	h = hist({});
	EXPECT_FALSE(hist_agrees(&bad, &h)) << "negative calls";
	bad = stats(0, 0, 0, 0, 0, 0);
	EXPECT_TRUE(hist_agrees(&bad, &h)) << "no calls, no counts";
}

TEST(Histogram, MergeOfProcessCounts)
{
	/* a process's 32-bit counts into a shared histogram of 3 waits */
	struct
	{
		const char *name;
		// The difference between calls and the sum of the 32-bit counts is what wrapped away. It
		// cannot be assigned to a bucket, so it goes to the unbucketed count: (2^32 + 2) - 2
		// leaves 2^32 there, on top of the 1 already present.
		int64		calls;
		std::initializer_list<std::pair<int, uint32>> local;
		uint64		bucket_7;
		uint64		bucket_13;
		uint64		unbucketed;
	} cases[] = {
		{"counts add up: bucket by bucket", 3, {{7, 2}, {13, 1}}, 3, 2, 1},
		{"a bucket wrapped once", (INT64CONST(1) << 32) + 2, {{7, 1}, {13, 1}},
			2, 2, 1 + (UINT64CONST(1) << 32)},
		{"a full bucket and one that wrapped twice",
			(INT64CONST(3) << 32) - 1, {{7, UINT32_MAX}},
			UINT64CONST(1) << 32, 1, 1 + (UINT64CONST(2) << 32)},
	};

	for (const auto &c : cases)
	{
		WaitStateHistogram shared = hist({{7, 1}, {13, 1}, {32, 1}});
		uint32		local[QZWS_HIST_BUCKETS] = {0};

		for (auto l : c.local)
			local[l.first] = l.second;
		hist_merge(&shared, local, c.calls);
		EXPECT_EQ(shared.counts[7], c.bucket_7) << c.name;
		EXPECT_EQ(shared.counts[13], c.bucket_13) << c.name;
		EXPECT_EQ(shared.counts[QZWS_HIST_UNBUCKETED], c.unbucketed) << c.name;

		// The shared histogram starts with 3 waits, so its record has 3 calls more than the
		// process merged.
		WaitStateEntry e = stats(3 + c.calls, 7.0, 0.1, 5.0, 1, 2);

		EXPECT_TRUE(hist_agrees(&e, &shared)) << c.name << ": agrees with its record";
	}
}

TEST(Histogram, Percentiles)
{
	/* 1,000 waits in [32, 64) us from 0.040 ms, 10 in [16.384, 32.768) ms */
	WaitStateEntry e = stats(1010, 240.0, 0.040, 20.5, 1, 2);
	WaitStateHistogram h = hist({{6, 1000}, {15, 10}});
	double		v;

	ASSERT_TRUE(hist_percentile(&e, &h, 0.50, &v));
	// Rank 0.50 * 1010 = 505 falls among the 1000 waits of bucket 6, whose lower edge of 0.032 is
	// raised to min_time; interpolation gives about 0.0521 ms.
	EXPECT_DOUBLE_EQ(v, 0.040 + (0.064 - 0.040) * (505.0 / 1000.0));
	// Rank 1004.95 is past the first 1000 waits and so falls in bucket 15.
	ASSERT_TRUE(hist_percentile(&e, &h, 0.995, &v));
	EXPECT_GE(v, 16.384);
	EXPECT_LE(v, 20.5) << "narrowed to max_time";

	/* one bucket of equal waits: exact */
	e = stats(3, 0.3, 0.1, 0.1, 1, 2);
	h = hist({{7, 3}});
	ASSERT_TRUE(hist_percentile(&e, &h, 0.99, &v));
	EXPECT_DOUBLE_EQ(v, 0.1);

	/* the open last bucket reaches max_time */
	e = stats(2, 5e6, 2e6, 3e6, 1, 2);
	h = hist({{31, 2}});
	ASSERT_TRUE(hist_percentile(&e, &h, 0.5, &v));
	// The bucket is narrowed to 2e6 and 3e6, and rank 1 of 2 lies halfway.
	EXPECT_DOUBLE_EQ(v, 2.5e6);

	/* nothing to tell: waits in no bucket, or none at all */
	h = hist({{31, 1}, {32, 1}});
	EXPECT_FALSE(hist_percentile(&e, &h, 0.5, &v));
	e = stats(0, 0, 0, 0, 0, 0);
	h = hist({});
	EXPECT_FALSE(hist_percentile(&e, &h, 0.5, &v));
}

}							/* namespace */

/*
 * Unit tests of how a wait state's statistics change when a process's
 * record is merged into the shared table and when one is loaded from the
 * file, and of the size of an eviction pass.
 */
#include <gtest/gtest.h>

#include "qz_wait_states.h"

namespace
{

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
		WaitStateEntry s = c.shared;

		entry_merge(&s, &c.local);
		EXPECT_EQ(s.calls, c.expect.calls) << c.name;
		EXPECT_DOUBLE_EQ(s.total_time, c.expect.total_time) << c.name;
		EXPECT_DOUBLE_EQ(s.min_time, c.expect.min_time) << c.name;
		EXPECT_DOUBLE_EQ(s.max_time, c.expect.max_time) << c.name;
		EXPECT_EQ(s.first_seen, c.expect.first_seen) << c.name;
		EXPECT_EQ(s.max_time_at, c.expect.max_time_at) << c.name;
	}
}

TEST(Load, ReplacesStatisticsButNotKeyOrLockWord)
{
	WaitStateEntry s = stats(5, 9.0, 0.5, 3.0, 1, 2);
	WaitStateEntry f = stats(1, 2.0, 2.0, 2.0, 7, 8);

	s.key.queryid = 42;
	s.lock_word = 0;
	f.key.queryid = 42;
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

TEST(Dealloc, VictimCount)
{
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

}							/* namespace */

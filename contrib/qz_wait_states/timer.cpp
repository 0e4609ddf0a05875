/*-------------------------------------------------------------------------
 *
 * timer.cpp
 *		The clock that times the waits: the server's interval timer, or the
 *		CPU's time-stamp counter where the kernel itself keeps time with it.
 *
 * Two reads of the server's timer (clock_gettime through the vDSO) are most
 * of what timing a wait costs.  Where the counter is invariant (it ticks at
 * one rate in every power state) and the kernel has chosen it as its clock
 * source, which it does only while the counters of all CPUs agree, reading
 * it directly gives the same durations for a fraction of the cost.  Its rate
 * is measured once, in the postmaster, against the server's timer; every
 * process forked from the postmaster inherits the result.
 *
 * The kernel may later give the counter up (its watchdog does so when the
 * counters of the CPUs drift apart).  So the flush, in some process, looks
 * at the kernel's clock source once a minute; when it is no longer tsc,
 * every process switches to the server's timer at its next flush, and
 * stays there.
 *
 * Only differences of counter values are used.  Durations are whole
 * nanoseconds, truncated toward zero, whichever clock is in use; timestamps
 * (first_seen, max_time_at) always come from the server's clock.
 *
 * contrib/qz_wait_states/timer.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <cmath>
#include <cstdio>
#include <cstring>

extern "C"
{
#include "portability/instr_time.h"
#include "utils/injection_point.h"
#include "utils/timestamp.h"
}

/* The setting, and what it resolved to at start */
int			qzws_timer = QZWS_TIMER_SYSTEM;
bool		qzws_clock_is_tsc = false;
double		qzws_ns_per_count = 1.0;
double		qzws_tsc_ns_per_count = 0.0;
int64		qzws_counts_per_second = NS_PER_S;

/*
 * The counter is never used where processes are started by executing the
 * server anew: its rate, measured at start, could not be passed to them.
 */
#if defined(QZWS_HAVE_TSC) && !defined(EXEC_BACKEND)
#define QZWS_TSC_USABLE 1
#endif

#ifdef QZWS_TSC_USABLE

/* How often the kernel's clock source is looked at, in seconds */
#define CLOCKSOURCE_CHECK_INTERVAL_S	60

/* How long the rate is measured, in two halves that must agree */
#define CALIBRATION_HALF_US		25000
/* Largest disagreement of the halves, and of a sample's bracket, in ppm */
#define CALIBRATION_MAX_PPM		100.0

/*
 * One word of the "flags" line of /proc/cpuinfo, or a line of a sysfs
 * file: the kernel's own view of the counter.
 */
static bool
cpu_has_flag(const char *flags, const char *flag)
{
	size_t		len = strlen(flag);

	for (const char *p = flags; (p = strstr(p, flag)) != NULL; p += len)
	{
		if ((p == flags || p[-1] == ' ' || p[-1] == '\t') &&
			(p[len] == ' ' || p[len] == '\n' || p[len] == '\0'))
			return true;
	}
	return false;
}

/*
 * Whether the kernel's current clock source is tsc; its name in 'name'.
 */
static bool
clocksource_is_tsc(char *name, size_t size)
{
	FILE	   *f;

	f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
	if (f == NULL)
	{
		strlcpy(name, "unknown", size);
		return false;
	}
	if (fgets(name, (int) size, f) == NULL)
		name[0] = '\0';
	fclose(f);
	name[strcspn(name, "\n")] = '\0';
	/* lets tests play the kernel giving the counter up, after the start */
	if (IsUnderPostmaster)
		INJECTION_POINT("qz-wait-states-clocksource", name);
	return strcmp(name, "tsc") == 0;
}

/*
 * Why the counter cannot time waits here, or NULL if it can: it must be
 * invariant (constant_tsc: one rate at every frequency; nonstop_tsc: it does
 * not stop in deep sleep states) and the kernel's current clock source.
 */
static const char *
tsc_unusable_reason(void)
{
	FILE	   *f;
	char		line[8192];
	bool		constant = false;
	bool		nonstop = false;
	bool		seen = false;

	f = fopen("/proc/cpuinfo", "r");
	if (f == NULL)
		return "/proc/cpuinfo cannot be read.";
	while (!seen && fgets(line, sizeof(line), f) != NULL)
	{
		if (strncmp(line, "flags", 5) != 0)
			continue;
		seen = true;
		constant = cpu_has_flag(line, "constant_tsc");
		nonstop = cpu_has_flag(line, "nonstop_tsc");
	}
	fclose(f);
	if (!constant || !nonstop)
		return "The CPU's time-stamp counter is not invariant (constant_tsc and nonstop_tsc).";

	if (!clocksource_is_tsc(line, sizeof(line)))
		return "The kernel's current clock source is not tsc.";
	return NULL;
}

/*
 * A counter value and a reading of the server's timer taken together: the
 * timer read between two counter reads, the pair with the narrowest bracket
 * of a few tries, the timer matched to the bracket's middle.
 */
static void
tsc_sample(double *counter, double *ns, double *width)
{
	*width = HUGE_VAL;
	for (int i = 0; i < 16; i++)
	{
		uint64		c0;
		uint64		c1;
		instr_time	t;

		c0 = __rdtsc();
		INSTR_TIME_SET_CURRENT(t);
		c1 = __rdtsc();
		if (c1 >= c0 && (double) (c1 - c0) < *width)
		{
			*width = (double) (c1 - c0);
			*counter = (double) c0 + (double) (c1 - c0) / 2;
			*ns = (double) INSTR_TIME_GET_NANOSEC(t);
		}
	}
}

/*
 * Measure the counter's rate against the server's timer over two halves of
 * CALIBRATION_HALF_US each.  Returns counts per nanosecond, with the error
 * bound: the larger of the halves' disagreement and the samples' brackets,
 * relative to the whole.  0 if a reading went backwards.
 */
static double
tsc_calibrate(double *error_ppm, double *over_ms)
{
	double		c[3];
	double		t[3];
	double		w[3];
	double		rate;
	double		rate1;
	double		rate2;
	double		bracket;

	for (int i = 0; i < 3; i++)
	{
		if (i > 0)
			pg_usleep(CALIBRATION_HALF_US);
		tsc_sample(&c[i], &t[i], &w[i]);
	}
	if (!(c[1] > c[0] && c[2] > c[1] && t[1] > t[0] && t[2] > t[1]))
		return 0;

	rate = (c[2] - c[0]) / (t[2] - t[0]);
	rate1 = (c[1] - c[0]) / (t[1] - t[0]);
	rate2 = (c[2] - c[1]) / (t[2] - t[1]);
	bracket = (w[0] + w[2]) / (c[2] - c[0]);
	*error_ppm = Max(fabs(rate1 - rate2) / rate, bracket) * 1e6;
	*over_ms = (t[2] - t[0]) / 1e6;
	return rate;
}

#endif							/* QZWS_TSC_USABLE */

/*
 * Settle the clock at start, in the postmaster, from qz_wait_states.timer:
 * "tsc" and "auto" use the counter where it can time waits; "tsc" warns
 * once where it cannot, and both keep the server's timer there.
 */
void
qzws_timer_init(void)
{
	const char *reason;

#ifdef WIN32
	/* the server's timer counts at QueryPerformanceFrequency */
	{
		instr_time	one;

		one.ticks = 1;
		qzws_ns_per_count = (double) INSTR_TIME_GET_NANOSEC(one);
		qzws_counts_per_second = (int64) (NS_PER_S / qzws_ns_per_count);
	}
#endif

	if (qzws_timer == QZWS_TIMER_SYSTEM)
		return;

#if !defined(QZWS_HAVE_TSC)
	reason = "This platform has no time-stamp counter that qz_wait_states can read.";
#elif !defined(QZWS_TSC_USABLE)
	reason = "The counter's rate, measured at start, cannot be passed to processes that do not fork from the postmaster.";
#else
	reason = tsc_unusable_reason();
	if (reason == NULL)
	{
		double		error_ppm = 0;
		double		over_ms = 0;
		double		rate = tsc_calibrate(&error_ppm, &over_ms);

		if (rate <= 0)
			reason = "The counter went backwards while its rate was measured.";
		else if (error_ppm > CALIBRATION_MAX_PPM)
			reason = psprintf("The counter's rate could not be measured to within %.0f ppm (%.1f ppm).",
							  CALIBRATION_MAX_PPM, error_ppm);
		else
		{
			qzws_clock_is_tsc = true;
			qzws_ns_per_count = 1.0 / rate;
			qzws_tsc_ns_per_count = qzws_ns_per_count;
			qzws_counts_per_second = (int64) (rate * NS_PER_S);
			ereport(LOG,
					(errmsg("qz_wait_states times waits with the CPU's time-stamp counter"),
					 errdetail("The counter runs at %.6f MHz, measured against the system clock over %.1f ms to within %.2f ppm.",
							   rate * 1000.0, over_ms, error_ppm)));
			return;
		}
	}
#endif

	/* said once: processes started by executing the server load it anew */
	if (IsUnderPostmaster)
		return;
	ereport(qzws_timer == QZWS_TIMER_TSC ? WARNING : LOG,
			(errmsg("qz_wait_states times waits with the system clock"),
			 errdetail_internal("%s", reason),
			 qzws_timer == QZWS_TIMER_TSC ?
			 errhint("Set qz_wait_states.timer to \"system\" or \"auto\" on this machine.") : 0));
}

/*
 * Whether the counter, in use in this process, has been given up: by another
 * process, or now, if a minute has passed since the kernel's clock source
 * was last looked at and it is no longer tsc (said once, in the server's
 * log).  Called from the flush, which may not wait: one process of those
 * that find the minute over looks, the others go on.
 */
bool
qzws_tsc_abandoned(void)
{
#ifdef QZWS_TSC_USABLE
	TimestampTz now;
	uint64		checked_at;
	char		name[64];

	if (qzws_shared == NULL)
		return false;
	if (pg_atomic_read_u32(&qzws_shared->tsc_abandoned) != 0)
		return true;

	now = GetCurrentTimestamp();
	checked_at = pg_atomic_read_u64(&qzws_shared->tsc_checked_at);
	if (now - (TimestampTz) checked_at < CLOCKSOURCE_CHECK_INTERVAL_S * USECS_PER_SEC)
		return false;
	if (!pg_atomic_compare_exchange_u64(&qzws_shared->tsc_checked_at,
										&checked_at, (uint64) now))
		return false;
	if (clocksource_is_tsc(name, sizeof(name)))
		return false;

	if (pg_atomic_exchange_u32(&qzws_shared->tsc_abandoned, 1) == 0)
		ereport(LOG,
				(errmsg("qz_wait_states times waits with the system clock from now on"),
				 errdetail("The kernel's clock source changed from tsc to %s.", name)));
	return true;
#else
	return false;
#endif
}

/* Time with the server's timer from now on, in this process */
void
qzws_timer_use_system(void)
{
	qzws_clock_is_tsc = false;
	qzws_ns_per_count = 1.0;
	qzws_counts_per_second = NS_PER_S;
}

/*
 * The name of the clock in use now, as qz_wait_states.timer spells it: once
 * the counter is given up, processes that have not flushed since still time
 * their last waits with it, but no longer for long.
 */
const char *
qzws_timer_name(void)
{
	if (qzws_clock_is_tsc && qzws_shared != NULL &&
		pg_atomic_read_u32(&qzws_shared->tsc_abandoned) != 0)
		return "system";
	return qzws_clock_is_tsc ? "tsc" : "system";
}

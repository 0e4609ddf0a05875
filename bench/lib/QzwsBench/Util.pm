# Helpers of the benchmarks that know nothing of servers: progress lines,
# the run's time bound, and summaries of repeated figures.
package QzwsBench::Util;

use strict;
use warnings;

use Exporter 'import';
use List::Util qw(max min);
use Time::HiRes qw(time);

our @EXPORT = qw(say out check_deadline set_deadline median spread core_slots);

# The cluster module sends STDOUT and STDERR to its log file once the
# program starts; progress and the table go to the terminal through copies
# taken before that.
our ($stdout, $stderr);

BEGIN
{
	open($stdout, '>&', \*STDOUT) or die "cannot copy STDOUT: $!\n";
	open($stderr, '>&', \*STDERR) or die "cannot copy STDERR: $!\n";
	$stdout->autoflush(1);
	$stderr->autoflush(1);
}

sub say { print $stderr "@_\n"; }
sub out { print $stdout @_; }

my $deadline;

sub set_deadline { my ($seconds) = @_; $deadline = time + $seconds; }

sub check_deadline
{
	die "past the time bound of this run; stopping\n" if $deadline && time > $deadline;
}

sub median
{
	my @v = sort { $a <=> $b } @_;
	return undef unless @v;
	return @v % 2 ? $v[$#v / 2] : ($v[@v / 2 - 1] + $v[@v / 2]) / 2;
}

# The CPUs of a list such as "0-3,8" cut into slots of $per each: a slot
# is one configuration's, its server on the first CPU and its clients on
# the others (on the same one when $per is 1).  Returns hashes with the
# CPU lists server and client.
sub core_slots
{
	my ($list, $per) = @_;
	my @cpus;
	for my $part (split /,/, $list)
	{
		my ($lo, $hi) = $part =~ /^(\d+)(?:-(\d+))?$/ or die "not a CPU list: $list\n";
		push @cpus, $lo .. ($hi // $lo);
	}
	my @slots;
	while (@cpus >= $per)
	{
		my @c = splice(@cpus, 0, $per);
		push @slots,
		  { server => $c[0], client => join(',', @c > 1 ? @c[ 1 .. $#c ] : @c) };
	}
	die "no slot of $per CPUs in $list\n" unless @slots;
	return @slots;
}

# "median [min, max]" of a list, with a format for each figure.
sub spread
{
	my ($fmt, @v) = @_;
	return 'n/a' unless @v;
	return sprintf("$fmt [$fmt, $fmt]", median(@v), min(@v), max(@v));
}

1;

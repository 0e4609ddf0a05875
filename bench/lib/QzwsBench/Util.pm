# Helpers of the benchmarks that know nothing of servers: progress lines,
# the run's time bound, and summaries of repeated figures.
package QzwsBench::Util;

use strict;
use warnings;

use Exporter 'import';
use List::Util qw(max min);
use Time::HiRes qw(time);

our @EXPORT = qw(say out check_deadline set_deadline median spread);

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

# "median [min-max]" of a list, with a format for each figure.
sub spread
{
	my ($fmt, @v) = @_;
	return 'n/a' unless @v;
	return sprintf("$fmt [$fmt-$fmt]", median(@v), min(@v), max(@v));
}

1;

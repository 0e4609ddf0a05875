#!/usr/bin/perl
# Instructions per wait in the module's hooks between two callgrind dumps of
# the same configuration (a run of n1 transactions and one of n2 > n1, as
# section 2 of bench/run.sh makes): the difference of the hooks' inclusive
# instructions (callgrind_annotate) divided by the difference of the calls
# of the end hook (the dumps' own call records), and both per transaction.
#
# Usage: bench/hook_cost.pl SHORT_DUMP N1 LONG_DUMP N2
use strict;
use warnings;

use FindBin;
use lib "$FindBin::Bin/lib";
use QzwsBench::Dumps;

my ($f1, $n1, $f2, $n2) = @ARGV;
die "usage: hook_cost.pl SHORT_DUMP N1 LONG_DUMP N2\n" unless $n2 && $n2 > $n1;

# Inclusive instructions of the hooks and glibc's allocator
sub inclusive
{
	my ($file) = @_;
	my %fn;
	for (`callgrind_annotate --inclusive=yes --threshold=100 $file`)
	{
		my ($n, $f) = annotated_function($_) or next;
		$fn{$f} = $n
		  if $f =~ /^(?:qzws_wait_start|qzws_wait_end|qzws_wait_flush|malloc|free|realloc)$/
		  && $n > ($fn{$f} // 0);
	}
	return \%fn;
}

my ($i1, $i2, $c1, $c2) = (inclusive($f1), inclusive($f2), hook_calls($f1), hook_calls($f2));
my $d = $n2 - $n1;
my %per = map { ($_ => (($i2->{$_} // 0) - ($i1->{$_} // 0)) / $d) }
  qw(qzws_wait_start qzws_wait_end qzws_wait_flush malloc free realloc);
my %calls = map { ($_ => (($c2->{$_} // 0) - ($c1->{$_} // 0)) / $d) } qw(qzws_wait_start qzws_wait_end);
printf "per transaction: calls start %.3f end %.3f; instructions start %.1f end %.1f flush %.1f; malloc+free+realloc %.1f\n",
  $calls{qzws_wait_start}, $calls{qzws_wait_end}, @per{qw(qzws_wait_start qzws_wait_end qzws_wait_flush)},
  $per{malloc} + $per{free} + $per{realloc};
printf "per wait (start + end) / end calls: %.1f\n",
  $calls{qzws_wait_end} ? ($per{qzws_wait_start} + $per{qzws_wait_end}) / $calls{qzws_wait_end} : 0;

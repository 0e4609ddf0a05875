# Reading callgrind's dumps: the lines of callgrind_annotate and the dumps'
# own call records.  Needs nothing of the servers, so that bench/hook_cost.pl
# can use it on its own.
package QzwsBench::Dumps;

use strict;
use warnings;

use Exporter 'import';
our @EXPORT = qw(annotated_function hook_calls);

# The instructions and the function's name of one line of
# callgrind_annotate's listing, or an empty list.  C++ functions of internal
# linkage come demangled, with their parameter list (and a template's
# arguments and result type).  A function is listed once for each file its
# code came from, the headers inlined into it among them; its own line, the
# largest, already holds those: callers keep the largest, since adding them
# would count them twice.
sub annotated_function
{
	my ($line) = @_;
	return ()
	  unless $line =~ /^\s*([\d,]+)\s.*?:(?:void |bool )?([A-Za-z_]\w*)(?:<[^>]*>)?(?:\([^)]*\))?(?:'\d+)?(?:\s|$)/;
	my ($n, $f) = ($1, $2);
	$n =~ s/,//g;
	return ($n, $f);
}

# How often the module's hooks were called, and how often the backend
# waited for its client (secure_read's calls of WaitEventSetWait, which
# are the ClientRead waits on any server, the stock one too), from the
# dump's own call records (the "calls=" line after each call of a
# function), which do not depend on the module's counting; keys
# qzws_wait_start, qzws_wait_end and ClientRead.
sub hook_calls
{
	my ($file) = @_;
	open(my $fh, '<', $file) or die "cannot read $file: $!\n";
	my (%name, %calls, $caller, $callee);
	while (my $line = <$fh>)
	{
		if ($line =~ /^(c?)fn=\((\d+)\)(?: (.*))?$/)
		{
			my ($call, $id, $n) = ($1, $2, $3);
			$name{$id} = $n if defined $n;
			if ($call) { $callee = $name{$id}; }
			else { $caller = $name{$id}; undef $callee; }
		}
		elsif (defined $callee && $line =~ /^calls=(\d+)/)
		{
			my $n = $1;
			$calls{qzws_wait_start} += $n if $callee =~ /\bqzws_wait_start\b/;
			$calls{qzws_wait_end} += $n if $callee =~ /\bqzws_wait_end\b/;
			$calls{ClientRead} += $n
			  if $callee eq 'WaitEventSetWait' && ($caller // '') eq 'secure_read';
			undef $callee;
		}
	}
	close($fh);
	$calls{$_} //= 0 for qw(qzws_wait_start qzws_wait_end ClientRead);
	return \%calls;
}

1;

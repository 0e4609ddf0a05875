# 6. Memory: the sum of pg_shmem_allocations against the patched server
# without the module, at qz_wait_states.max 10,000 and 100,000; a process's
# own table (the bytes of its storage it took) when empty and after 1,000
# distinct keys.
package QzwsBench::Memory;

use strict;
use warnings;

use QzwsBench::Servers;
use QzwsBench::Util;

sub shmem
{
	my ($node) = @_;
	return split /\|/, psql($node,
		"SELECT sum(allocated_size), coalesce(sum(allocated_size) FILTER (WHERE name = 'qz_wait_states hash'), 0) FROM pg_shmem_allocations WHERE name IS NOT NULL"
	);
}

sub run
{
	say "== 6. memory";
	my $s10 = new_server('mem_10k', 'module', "qz_wait_states.max = 10000\n");
	my $s100 = new_server('mem_100k', 'module', "qz_wait_states.max = 100000\n");
	my $bare = new_server('mem_none', 'patched');
	start_server($_) for $s10, $s100, $bare;
	psql($_, 'CREATE EXTENSION qz_wait_states') for $s10, $s100;

	my %r;
	@r{qw(total10k hash10k)} = shmem($s10);
	@r{qw(total100k hash100k)} = shmem($s100);
	($r{total_none}) = shmem($bare);
	# the process's table exists and is empty, then holds 1000 keys
	my $ctx = "SELECT qzws_bench_storage_bytes()";
	my @l = grep { $_ ne '' } split /\n/, psql($s10, join(";\n",
		'SELECT qzws_bench_fill(1, 41000000000), qzws_bench_flush()',
		$ctx,
		'SELECT qzws_bench_fill(1000, 42000000000)',
		$ctx,
		'SELECT count(*) FROM qz_wait_states_backend_data()'));
	@r{qw(local_empty local_1000 local_records)} = @l[ 1, 2, 3 ];
	stop_server($_) for $s10, $s100, $bare;
	return \%r;
}

1;

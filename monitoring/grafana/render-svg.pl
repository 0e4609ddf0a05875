#!/usr/bin/perl
# Draws the panels of a Grafana dashboard as one SVG, on standard output,
# from the results of their queries, for a picture of the dashboard where
# no Grafana is at hand.
#
# Usage: render-svg.pl DASHBOARD.json DATA.json > dashboard.svg
#
# DATA.json holds {"from": t0, "to": t1, "vars": {NAME: VALUE, ...},
# "panels": {ID: [RESULT, ...]}}: the dashboard variables' values in the
# queries (for the titles; "all" where none is given), and
# for each panel the "result" of Prometheus's HTTP API for each of its
# targets in order (a matrix from query_range, or a vector from an instant
# query for the targets marked instant).  Panels are placed on Grafana's
# grid; stat, timeseries (stacked, log scale), heatmap and table panels are
# drawn in the spirit of Grafana's, not as copies of them.
use strict;
use warnings FATAL => 'all';
use utf8;

use JSON::PP;
use List::Util qw(max min sum0);

my ($dashboard_file, $data_file) = @ARGV;
die "usage: $0 DASHBOARD.json DATA.json\n" unless $data_file;

sub slurp
{
	my ($path) = @_;
	open my $fh, '<', $path or die "$path: $!\n";
	local $/;
	return <$fh>;
}
my $json = JSON::PP->new;
my $dashboard = $json->decode(slurp($dashboard_file));
my $data = $json->decode(slurp($data_file));

my ($COL, $ROW, $PAD) = (50, 30, 8);
my @palette = map { "#$_" } qw(7eb26d eab839 6ed0e0 ef843c e24d42 1f78c1 ba43a9 705da0 508642 cca300);
my @out;

sub esc { my ($s) = @_; $s =~ s/&/&amp;/g; $s =~ s/</&lt;/g; $s =~ s/>/&gt;/g; $s =~ s/"/&quot;/g; return $s; }
sub text
{
	my ($x, $y, $s, %a) = @_;
	my $attrs = join ' ', map { "$_=\"$a{$_}\"" } sort keys %a;
	push @out, sprintf '<text x="%.1f" y="%.1f" %s>%s</text>', $x, $y, $attrs, esc($s);
}
# A title with the dashboard's variables set as the data were queried
sub title_of
{
	my ($t) = @_;
	my $vars = $data->{vars} // {};
	return $t =~ s/\$(\w+)/$vars->{$1} \/\/ "all"/ger;
}

# A value in the panel's unit
sub fmt
{
	my ($v, $unit) = @_;
	return '–' unless defined $v && $v == $v;
	if (($unit // '') eq 's')
	{
		return sprintf('%.3g s', $v) if $v >= 1;
		return sprintf('%.3g ms', $v * 1e3) if $v >= 1e-3;
		return sprintf('%.3g µs', $v * 1e6);
	}
	return sprintf('%.1f %%', 100 * $v) if ($unit // '') eq 'percentunit';
	return sprintf('%.3g', $v);
}

sub legend
{
	my ($format, $metric) = @_;
	my $s = $format // '';
	$s =~ s/\{\{\s*(\w+)\s*\}\}/$metric->{$1} \/\/ ''/ge;
	return $s ne '' ? $s : join ',', map { "$_=$metric->{$_}" } sort grep { $_ ne '__name__' } keys %$metric;
}

# The series of a panel: [name, [[t, v], ...]] for each, over all targets
sub series_of
{
	my ($p) = @_;
	my $results = $data->{panels}{ $p->{id} } // [];
	my @series;
	for my $i (0 .. $#{ $p->{targets} })
	{
		for my $r (@{ $results->[$i] // [] })
		{
			my $points = $r->{values} // [ $r->{value} ];
			push @series, [ legend($p->{targets}[$i]{legendFormat}, $r->{metric}),
				[ map { [ $_->[0], $_->[1] + 0 ] } grep { $_->[1] =~ /^[-+]?\d/ } @$points ], $r->{metric} ];
		}
	}
	return @series;
}

sub stat_panel
{
	my ($p, $x, $y, $w, $h) = @_;
	my $unit = $p->{fieldConfig}{defaults}{unit};
	my %map;
	for my $m (@{ $p->{fieldConfig}{defaults}{mappings} // [] })
	{
		$map{$_} = $m->{options}{$_} for keys %{ $m->{options} // {} };
	}
	my @series = sort { $a->[0] cmp $b->[0] } series_of($p);
	my $line = min(($h - 10) / max(1, scalar @series), 30);
	my $i = 0;
	for my $s (@series)
	{
		my $v = @{ $s->[1] } ? $s->[1][-1][1] : undef;
		my $shown = defined $v && $map{$v} ? $map{$v}{text} : fmt($v, $unit);
		my $color = defined $v && $map{$v} ? $map{$v}{color} : '#1f78c1';
		my $ty = $y + 10 + $line * ($i++ + 0.8);
		text($x + 8, $ty, $s->[0], 'font-size' => 11, fill => '#555');
		text($x + $w - 8, $ty, $shown, 'font-size' => int($line * 0.8), 'font-weight' => 'bold',
			fill => $color, 'text-anchor' => 'end');
	}
}

sub timeseries_panel
{
	my ($p, $x, $y, $w, $h) = @_;
	my $custom = $p->{fieldConfig}{defaults}{custom} // {};
	my $unit = $p->{fieldConfig}{defaults}{unit};
	my $stacked = ($custom->{stacking}{mode} // '') eq 'normal';
	my $log = ($custom->{scaleDistribution}{type} // '') eq 'log';
	my @series = series_of($p);
	# largest first in the legend, and at the bottom of a stack
	@series = sort { sum0(map { $_->[1] } @{ $b->[1] }) <=> sum0(map { $_->[1] } @{ $a->[1] }) } @series;
	my ($t0, $t1) = ($data->{from}, $data->{to});
	my $lw = int($w * 0.36);
	my ($px, $py, $pw, $ph) = ($x + 52, $y + 6, $w - $lw - 60, $h - 24);

	my (%base, @shapes, $top);
	$top = 0;
	for my $s (@series)
	{
		my @pts;
		for my $pt (@{ $s->[1] })
		{
			my ($t, $v) = @$pt;
			my $b = $stacked ? ($base{$t} // 0) : 0;
			push @pts, [ $t, $b, $b + $v ];
			$base{$t} = $b + $v if $stacked;
			$top = max($top, $b + $v);
		}
		push @shapes, \@pts;
	}
	my @positive = grep { $_ > 0 } map { $_->[2] } map { @$_ } @shapes;
	my ($lo, $hi) = $log && @positive ? (min(@positive), max(@positive)) : (0, $top || 1);
	($lo, $hi) = ($lo / 2, $hi * 2) if $log;
	my $yof = sub {
		my ($v) = @_;
		return $py + $ph if $log && $v <= 0;
		my $f = $log ? (log($v) - log($lo)) / (log($hi) - log($lo)) : ($v - $lo) / ($hi - $lo);
		return $py + $ph - $ph * $f;
	};
	my $xof = sub { return $px + $pw * ($_[0] - $t0) / (($t1 - $t0) || 1); };

	# axes and three gridlines
	push @out, sprintf '<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="#ccc"/>', $px, $py, $pw, $ph;
	for my $k (0 .. 2)
	{
		my $v = $log ? exp(log($lo) + (log($hi) - log($lo)) * $k / 2) : $lo + ($hi - $lo) * $k / 2;
		my $gy = $yof->($v);
		push @out, sprintf '<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#eee"/>', $px, $gy, $px + $pw, $gy;
		text($px - 4, $gy + 4, fmt($v, $unit), 'font-size' => 10, fill => '#777', 'text-anchor' => 'end');
	}
	text($px, $py + $ph + 14, sprintf('%d s', 0), 'font-size' => 10, fill => '#777');
	text($px + $pw, $py + $ph + 14, sprintf('%d s', $t1 - $t0), 'font-size' => 10, fill => '#777', 'text-anchor' => 'end');

	for my $i (0 .. $#shapes)
	{
		my $pts = $shapes[$i];
		next unless @$pts;
		my $color = $palette[ $i % @palette ];
		my $line = join ' ', map { sprintf '%.1f,%.1f', $xof->($_->[0]), $yof->($_->[2]) } @$pts;
		if ($stacked)
		{
			my $under = join ' ', map { sprintf '%.1f,%.1f', $xof->($_->[0]), $yof->($_->[1]) } reverse @$pts;
			push @out, qq{<polygon points="$line $under" fill="$color" fill-opacity="0.6" stroke="none"/>};
		}
		push @out, qq{<polyline points="$line" fill="none" stroke="$color" stroke-width="1.5"/>};
	}
	# legend: name and mean
	my $ly = $y + 14;
	for my $i (0 .. $#series)
	{
		last if $ly > $y + $h - 6;
		my @v = map { $_->[1] } @{ $series[$i][1] };
		my $mean = @v ? sum0(@v) / @v : undef;
		push @out, sprintf '<rect x="%.1f" y="%.1f" width="10" height="10" fill="%s"/>', $x + $w - $lw, $ly - 9, $palette[ $i % @palette ];
		my $name = $series[$i][0];
		$name = substr($name, 0, 34) . '…' if length $name > 35;
		text($x + $w - $lw + 14, $ly, $name, 'font-size' => 10, fill => '#333');
		text($x + $w - 8, $ly, fmt($mean, $unit), 'font-size' => 10, fill => '#333', 'text-anchor' => 'end');
		$ly += 14;
	}
}

sub heatmap_panel
{
	my ($p, $x, $y, $w, $h) = @_;
	my @series = series_of($p);
	my $bound = sub { my ($s) = @_; my $le = $s->[2]{le}; return $le eq '+Inf' ? 9**9**9 : $le; };
	@series = sort { $bound->($a) <=> $bound->($b) } @series;
	return unless @series;
	# waits per second in each bucket: the difference of cumulative counts
	my (%cum, @times);
	for my $i (0 .. $#series)
	{
		$cum{ $_->[0] }[$i] = $_->[1] for @{ $series[$i][1] };
	}
	@times = sort { $a <=> $b } keys %cum;
	my (%cell, %used, $peak);
	$peak = 0;
	for my $t (@times)
	{
		for my $i (0 .. $#series)
		{
			my $n = ($cum{$t}[$i] // 0) - ($i ? $cum{$t}[ $i - 1 ] // 0 : 0);
			next unless $n > 0;
			$cell{$t}{$i} = $n;
			$used{$i} = 1;
			$peak = max($peak, $n);
		}
	}
	my @rows = sort { $a <=> $b } keys %used;
	return unless @rows;
	my ($first, $last) = ($rows[0], $rows[-1]);
	my ($px, $py, $pw, $ph) = ($x + 60, $y + 6, $w - 70, $h - 24);
	my $ch = $ph / ($last - $first + 1);
	my $cw = $pw / max(1, scalar @times);
	for my $j (0 .. $#times)
	{
		for my $i ($first .. $last)
		{
			my $n = $cell{ $times[$j] }{$i} or next;
			my $f = sqrt($n / $peak);
			push @out, sprintf '<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="#e8590c" fill-opacity="%.2f"/>',
			  $px + $j * $cw, $py + $ph - ($i - $first + 1) * $ch, $cw + 0.3, $ch - 0.5, 0.08 + 0.92 * $f;
		}
	}
	my $step = max(1, int(($last - $first + 1) / 6));
	for (my $i = $first; $i <= $last; $i += $step)
	{
		my $le = $series[$i][2]{le};
		text($px - 4, $py + $ph - ($i - $first + 0.3) * $ch, $le eq '+Inf' ? '+Inf' : '≤ ' . fmt($le, 's'),
			'font-size' => 10, fill => '#777', 'text-anchor' => 'end');
	}
	text($px + $pw, $py + $ph + 14, sprintf('peak %s waits/s in a bucket', fmt($peak)), 'font-size' => 10,
		fill => '#777', 'text-anchor' => 'end');
}

sub table_panel
{
	my ($p, $x, $y, $w, $h) = @_;
	my $results = $data->{panels}{ $p->{id} } // [];
	my %names = map { $_->{matcher}{options} => (map { $_->{value} } grep { $_->{id} eq 'displayName' } @{ $_->{properties} })[0] }
	  @{ $p->{fieldConfig}{overrides} // [] };
	my (%rows, @keys);
	for my $i (0 .. $#{ $p->{targets} })
	{
		for my $r (@{ $results->[$i] // [] })
		{
			my $key = "$r->{metric}{wait_event_type}\t$r->{metric}{wait_event}";
			push @keys, $key unless $rows{$key};
			$rows{$key}[$i] = $r->{value}[1];
		}
	}
	@keys = sort { ($rows{$b}[0] // 0) <=> ($rows{$a}[0] // 0) } @keys;
	my @cols = ('Class', 'Event', map { $names{"Value #$_->{refId}"} // $_->{refId} } @{ $p->{targets} });
	my @cx = ($x + 8, $x + 60, map { $x + $w * (0.48 + 0.18 * $_) } 0 .. $#{ $p->{targets} });
	my $ty = $y + 14;
	text($cx[$_], $ty, $cols[$_], 'font-size' => 10, 'font-weight' => 'bold', fill => '#333') for 0 .. $#cols;
	for my $key (@keys)
	{
		$ty += 14;
		last if $ty > $y + $h - 4;
		my @cells = split /\t/, $key;
		push @cells, map { fmt($rows{$key}[$_], 's') } 0 .. $#{ $p->{targets} };
		text($cx[$_], $ty, $cells[$_], 'font-size' => 10, fill => '#333') for 0 .. $#cells;
	}
}

my %draw = (stat => \&stat_panel, timeseries => \&timeseries_panel, heatmap => \&heatmap_panel, table => \&table_panel);
my $height = max(map { $_->{gridPos}{y} + $_->{gridPos}{h} } @{ $dashboard->{panels} }) * $ROW + 40;
my $width = 24 * $COL;
for my $p (@{ $dashboard->{panels} })
{
	my $g = $p->{gridPos};
	my ($x, $y, $w, $h) = ($g->{x} * $COL + $PAD / 2, $g->{y} * $ROW + 36, $g->{w} * $COL - $PAD, $g->{h} * $ROW - $PAD);
	if ($p->{type} eq 'row')
	{
		text($x, $y + 18, title_of($p->{title}), 'font-size' => 15, 'font-weight' => 'bold', fill => '#222');
		next;
	}
	push @out, sprintf '<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" rx="3" fill="#fff" stroke="#d8d9da"/>', $x, $y, $w, $h;
	text($x + 8, $y + 16, title_of($p->{title}), 'font-size' => 12, 'font-weight' => 'bold', fill => '#333');
	my $f = $draw{ $p->{type} } or die "panel $p->{id}: no drawing of a $p->{type} panel\n";
	$f->($p, $x, $y + 22, $w, $h - 22);
}

print qq{<?xml version="1.0" encoding="UTF-8"?>\n};
printf qq{<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" font-family="sans-serif">\n},
  $width, $height, $width, $height;
printf qq{<rect width="%d" height="%d" fill="#f4f5f5"/>\n}, $width, $height;
text(8, 24, sprintf('%s: %d s of the Prometheus test run', $dashboard->{title}, $data->{to} - $data->{from}),
	'font-size' => 18, 'font-weight' => 'bold', fill => '#222');
binmode STDOUT, ':utf8';
print "$_\n" for @out;
print "</svg>\n";

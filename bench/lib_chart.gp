# REST submission throughput against connection count, Orvane next to nginx.
#   gnuplot -e "sweep='sweep.tsv'; out='throughput.png'; subtitle='...'" bench/lib_chart.gp
set terminal pngcairo size 900,560 enhanced font "DejaVu Sans,11"
set output out
set title "POST /api/v1/notifications (a 300-byte JSON notification), wrk keep-alive\n{/*0.85 ".subtitle."}"
set xlabel "connections"
set ylabel "thousand requests per second"
set logscale x 2
set xtics (1, 4, 16, 64, 256)
set xrange [0.8:420]
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set grid ytics lc rgb "#dddddd"
set key top left box opaque
set style line 1 lc rgb "#1f77b4" lw 2 pt 7 ps 1.2
set style line 2 lc rgb "#d62728" lw 2 pt 5 ps 1.2
plot sweep using 1:($5/1000) with linespoints ls 2 title "nginx (fixed 202 answer)", \
     sweep using 1:($5/1000):(sprintf("%.0fk", $5/1000)) with labels offset 0,1 tc rgb "#d62728" notitle, \
     sweep using 1:($2/1000) with linespoints ls 1 title "Orvane server (store + queue + delivery)", \
     sweep using 1:($2/1000):(sprintf("%.1fk", $2/1000)) with labels offset 3,0.7 tc rgb "#1f77b4" notitle

# Draws a compressed life (sim/life.sh) as one SVG: awk -f life-svg.awk days.tsv samples.tsv.
# Four bands over the same days: pictures taken, delivered and failed; the watchdog's kills,
# restarts, power cycles and visits; sornet's resident size (a tick where a new sornet began); the
# camera clock's error against the true time, in hours, which moves in steps as it follows the
# datalogger's. Beyond 60 days the bars are a week's sums and the axis shows the months, so that
# a year stays readable.
BEGIN { FS = "\t"; W = 1000; L = 70; R = 20; PW = W - L - R }
FNR == NR {
  if (FNR == 1) next
  nd++
  date[nd] = $2
  taken[nd] = $3; deliv[nd] = $4; failed[nd] = $5 + $6
  ksnap[nd] = $8; ksorn[nd] = $9; kbeac[nd] = $10; rest[nd] = $11; power[nd] = $12; visit[nd] = $13
  next
}
# Samples of a day the table has not closed yet are left out, so that every band shows the same days.
$1 <= nd {
  ns++
  sday[ns] = $1; sfrac[ns] = ($2 % 86400) / 86400; rss[ns] = $4; spid[ns] = $3; err[ns] = $9 / 3600
  if ($4 != "-" && $4 > maxrss) maxrss = $4
  if ($4 != "-" && (minrss == "" || $4 < minrss)) minrss = $4
  if (err[ns] > maxerr) maxerr = err[ns]
  if (err[ns] < minerr) minerr = err[ns]
}
function hours(v) { return v < 0.05 && v > -0.05 ? "0" : sprintf("%+.1f", v) }
function x(d) { return L + (d - 0.5) * PW / (nd > 0 ? nd : 1) }
# The centre of bar b, which sums days (b - 1) * per + 1 to b * per.
function xb(b,    first, n) {
  first = (b - 1) * per; n = nd - first; if (n > per) n = per
  return L + (first + n / 2) * PW / (nd > 0 ? nd : 1)
}
# A sample at its moment of its day, on the same scale as the days.
function sx(i) { return L + (sday[i] - 1 + sfrac[i]) * PW / (nd > 0 ? nd : 1) }
function band(top, h, title, lo, hi, unit) {
  printf "<rect x='%d' y='%d' width='%d' height='%d' fill='#fafafa' stroke='#ccc'/>\n", L, top, PW, h
  printf "<text x='%d' y='%d' font-size='13' font-weight='bold'>%s</text>\n", L, top - 6, title
  printf "<text x='%d' y='%d' font-size='10' text-anchor='end'>%s%s</text>\n", L - 4, top + 10, hi, unit
  printf "<text x='%d' y='%d' font-size='10' text-anchor='end'>%s%s</text>\n", L - 4, top + h, lo, unit
}
END {
  H = 760
  per = nd > 60 ? 7 : 1; unit_t = per == 1 ? "a day" : "a week"
  nb = int((nd + per - 1) / per)
  for (d = 1; d <= nd; d++) {
    b = int((d - 1) / per) + 1
    bt[b] += taken[d]; bd[b] += deliv[d]; bf[b] += failed[d]
    bks[b] += ksnap[d]; bko[b] += ksorn[d]; bkb[b] += kbeac[d]; br[b] += rest[d]; bp[b] += power[d]; bv[b] += visit[d]
  }
  for (b = 1; b <= nb; b++) {
    if (bt[b] > maxpic) maxpic = bt[b]
    if (bd[b] + bf[b] > maxpic) maxpic = bd[b] + bf[b]
    ev = bks[b] + bko[b] + bkb[b]; if (br[b] > ev) ev = br[b]; if (ev > maxev) maxev = ev
  }
  bw = PW / (nd > 0 ? nd : 1) * per * 0.8; if (bw < 1) bw = 1
  printf "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' font-family='sans-serif'>\n", W, H
  printf "<rect width='100%%' height='100%%' fill='white'/>\n"
  printf "<text x='%d' y='22' font-size='16' font-weight='bold'>A camera's life: %d days, %d events</text>\n", L, nd, ns

  # Pictures: taken (grey), delivered (green) and the failures (red) stacked on them: drawn from the
  # bottom, the failures would hide as many deliveries.
  top = 50; h = 150; if (maxpic < 1) maxpic = 1
  band(top, h, "pictures " unit_t ": taken (grey), delivered (green), failed (red, above the delivered)", 0, maxpic, "")
  for (b = 1; b <= nb; b++) {
    printf "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#bbb'/>\n", xb(b) - bw / 2, top + h - bt[b] * h / maxpic, bw, bt[b] * h / maxpic
    printf "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#2a2'/>\n", xb(b) - bw / 4, top + h - bd[b] * h / maxpic, bw / 2, bd[b] * h / maxpic
    if (bf[b] > 0)
      printf "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='#d22'/>\n", xb(b) - bw / 4, top + h - (bd[b] + bf[b]) * h / maxpic, bw / 2, bf[b] * h / maxpic
  }

  # Kills stacked by program, restarts as dots, power cycles and visits as marks above.
  top = 250; h = 130; if (maxev < 1) maxev = 1
  band(top, h, "kills " unit_t ": snapwright (orange), sornet (purple), lanbeacon (teal); restarts (dots); power cycles (black), visits (blue)", 0, maxev, "")
  for (b = 1; b <= nb; b++) {
    y = top + h
    split(bks[b] " " bko[b] " " bkb[b], k, " ")
    split("#e80 #82c #0aa", c, " ")
    for (j = 1; j <= 3; j++) if (k[j] > 0) {
      printf "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>\n", xb(b) - bw / 2, y - k[j] * h / maxev, bw, k[j] * h / maxev, c[j]
      y -= k[j] * h / maxev
    }
    if (br[b] > 0) printf "<circle cx='%.1f' cy='%.1f' r='2' fill='#333'/>\n", xb(b), top + h - br[b] * h / maxev
    if (bp[b] > 0) printf "<path d='M%.1f %d l-4 -8 h8 z' fill='black'/>\n", xb(b), top + 11
    if (bv[b] > 0) printf "<path d='M%.1f %d l4 4 l-4 4 l-4 -4 z' fill='#24c'/>\n", xb(b), top + 14
  }

  # sornet's resident size after every event, from zero so that a few pages do not look like a
  # trend; a red tick where another sornet took over.
  top = 430; h = 140
  lo = 0; hi = int(maxrss * 1.25 / 1024 + 1) * 1024
  band(top, h, "sornet resident size after each event (red ticks: a new sornet)", lo, hi, " kB")
  path = ""
  for (i = 1; i <= ns; i++) {
    if (rss[i] == "-") continue
    path = path sprintf("%s%.1f %.1f ", path == "" ? "M" : "L", sx(i), top + h - (rss[i] - lo) * h / (hi - lo))
    if (i > 1 && spid[i] != spid[i - 1])
      printf "<line x1='%.1f' y1='%d' x2='%.1f' y2='%d' stroke='#d22' stroke-width='0.7'/>\n", sx(i), top + h - 10, sx(i), top + h
  }
  if (path != "") printf "<path d='%s' fill='none' stroke='#82c' stroke-width='1'/>\n", path

  # The camera clock's error in hours.
  top = 620; h = 100
  if (maxerr <= minerr) { maxerr = minerr + 1 }
  band(top, h, "camera clock minus true time (hours): follows the datalogger's steps", hours(minerr), hours(maxerr), " h")
  path = ""
  # A step where the error changed: it holds between samples.
  for (i = 1; i <= ns; i++) {
    yv = top + h - (err[i] - minerr) * h / (maxerr - minerr)
    path = path (path == "" ? sprintf("M%.1f %.1f ", sx(i), yv) : sprintf("H%.1f V%.1f ", sx(i), yv))
  }
  if (path != "") printf "<path d='%s' fill='none' stroke='#24c' stroke-width='1.5'/>\n", path

  if (nd > 60) {
    # The months, at their first day.
    split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", mon, " ")
    for (d = 1; d <= nd; d++) if (d == 1 || substr(date[d], 9, 2) == "01") {
      printf "<line x1='%.1f' y1='50' x2='%.1f' y2='%d' stroke='#ddd' stroke-width='0.5'/>\n", x(d) - PW / nd / 2, x(d) - PW / nd / 2, H - 35
      printf "<text x='%.1f' y='%d' font-size='10'>%s %s</text>\n", x(d) - PW / nd / 2 + 2, H - 20, mon[substr(date[d], 6, 2) + 0], substr(date[d], 1, 4)
    }
  } else {
    for (d = 1; d <= nd; d += (nd > 20 ? int(nd / 10) : 1))
      printf "<text x='%.1f' y='%d' font-size='10' text-anchor='middle'>day %d</text>\n", x(d), H - 20, d
  }
  print "</svg>"
}

# demo: system_server's shared records, a request through its client, and the log process
set -euo pipefail

echo "-- shared records published by system_server (abridged)"
orva-sysinfo dump sysinfo local |
  grep -E '\.(serial_number|model_text|sensor_mode|temperature|humidity|web_port|SN_sornetport|SN_rs232baudrate|SN_sornetaddr|gps_latitude|gps_longitude|wb_colour_temp|image_settings\.0\.(artist|comment)) '

echo
echo "-- a request through the system_server client: keep a new latitude in FRAM"
orva-sysinfo set gps_latitude 46.80251
orva-sysinfo fram-write gps_latitude
echo "FRAM now holds latitude $(od -An -t f8 -j $((256 + 10688)) -N 8 "$ORVA_ROOT/var/fram.bin" | tr -d ' ')"
echo "serial number read through system_server: $(orva-sysinfo serial)"

echo
echo "-- the log process received the lines (var/log/messages)"
for _ in $(seq 100); do
  grep -q 'request 5 from client' "$ORVA_ROOT/var/log/messages" && break
  sleep 0.05
done
tail -n 4 "$ORVA_ROOT/var/log/messages"

# shellcheck shell=bash
# Sourced by the benchmark scripts: logging, ports, medians, and nginx
# answering GET /ping with the very bytes of the service's ping. Expects
# $work (the script's scratch folder) and, for nginx, $ping_text.

log() { echo "[$(date +%T)] $*" >&2; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {  # wait_port <port> [seconds, default 10]
  local deadline=$((SECONDS + ${2:-10}))
  until port_open "$1"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# nginx with as many workers as cores and keep-alive without end; its pid in
# $work/nginx.pid.
start_nginx_ping() {  # start_nginx_ping <port>
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$1;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "$ping_text"; }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" || return 1
  wait_port "$1"
}

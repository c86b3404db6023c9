# Sourced by the benchmark scripts: starts nginx in $work/nginx with 2 workers, no access log and
# the http block's inside read from standard input; its pid goes into pids. With nginx_runner set
# (an array: taskset -c 2,3) nginx runs under it.
start_nginx() {
    mkdir -p "$work/nginx/logs"
    {
        [ "$(id -u)" -eq 0 ] && echo "user $(id -un);"
        printf 'worker_processes 2;\ndaemon off;\npid %s;\nerror_log %s;\n' \
            "$work/nginx/nginx.pid" "$work/nginx/logs/error.log"
        printf 'events { worker_connections 4096; }\nhttp {\n    access_log off;\n    keepalive_requests 1000000;\n'
        cat
        echo "}"
    } > "$work/nginx/nginx.conf"
    ${nginx_runner[@]+"${nginx_runner[@]}"} nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    pids+=($!)
}

-- wrk: every request is the same operator command, sent over keep-alive connections.
wrk.method = "POST"
wrk.body = '{"op":"PING","body":""}'
wrk.headers["Content-Type"] = "application/json"

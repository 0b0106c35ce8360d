#include "console/page.hpp"

namespace orvanel {

namespace {

constexpr std::string_view kDocument = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Orvanel Sim v2.0</title>
</head>
<body>
<h1>Orvanel Sim v2.0</h1>
<p>Telemetry stream: <a href="/events">/events</a></p>
</body>
</html>
)html";

}  // namespace

HttpReply handleRoot(const HttpRequest&) {
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body.assign(kDocument);
  return r;
}

}  // namespace orvanel

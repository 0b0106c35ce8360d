#include "console/page.hpp"

#include "console/assets.hpp"

namespace orvanel {

// The page is assembled from index.html, console.css and console.js when the server is built,
// so the server needs no files. The stylesheet link carries an integrity hash, so a tampered copy
// from the network is refused; the page relies on it only for the look of the buttons.
HttpReply servePage(const HttpRequest&) {
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body.assign(assets::consolePage);
  return r;
}

HttpReply handleChartLibrary(const HttpRequest&) {
  HttpReply r;
  r.contentType = "text/javascript; charset=utf-8";
  r.body.assign(assets::chartLibrary);
  r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace orvanel

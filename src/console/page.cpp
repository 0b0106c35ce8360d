#include "console/page.hpp"

#include "console/assets.hpp"

namespace orvanel {

// The page is assembled from index.html, console.css and console.js when the server is built,
// so the server needs no files. The stylesheet link carries an integrity hash, so a tampered copy
// from the network is refused; the page relies on it only for the look of the buttons.
HttpReply handleRoot(const HttpRequest&) {
  HttpReply r;
  r.contentType = "text/html; charset=utf-8";
  r.body.assign(assets::consolePage);
  return r;
}

}  // namespace orvanel

// The confirm page of the device sign-in in the browser, and the control
// requests for scripts and tests.
#include <algorithm>
#include <vector>

#include "crypto.h"
#include "http.h"
#include "pages.h"
#include "server.h"

namespace stand_in {

namespace {

using Json = base::Json;

constexpr size_t kMaxFormTokens = 1000;

bool controlAllowed(const httplib::Request& req, const std::string& token) {
  const std::string got = bearer(req);
  return !got.empty() && tools::sha256Hex(got) == tools::sha256Hex(token);
}

}  // namespace

std::string StandIn::newFormToken() {
  const auto now = Clock::now();
  std::string token = tools::randomToken(24);
  base::Lock lk(mu_);
  std::erase_if(formTokens_, [&](const auto& kv) { return kv.second <= now; });
  // Many open forms: the oldest go first.
  while (formTokens_.size() >= kMaxFormTokens) {
    auto oldest = std::min_element(formTokens_.begin(), formTokens_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    formTokens_.erase(oldest);
  }
  formTokens_[token] = now + std::chrono::seconds(std::max(opt_.CodeSeconds, 60));
  return token;
}

bool StandIn::takeFormToken(const std::string& token) {
  base::Lock lk(mu_);
  auto it = formTokens_.find(token);
  if (token.empty() || it == formTokens_.end()) return false;
  const bool fresh = Clock::now() < it->second;
  formTokens_.erase(it);
  return fresh;
}

void StandIn::confirmPage(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.get_param_value("code");
  std::string device;
  {
    base::Lock lk(mu_);
    if (PendingCode* c = findUserCodeLocked(code); c && c->State == CodeState::pending)
      device = c->DeviceName.empty() ? c->Product : c->DeviceName;
  }
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_content(confirmForm(code, device, cat_.Player.Name, newFormToken()), "text/html; charset=utf-8");
}

void StandIn::confirmSubmit(const httplib::Request& req, httplib::Response& res) {
  const std::string code = req.get_param_value("code");
  const bool confirm = req.get_param_value("aktion") != "ablehnen";
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  // Only an answer to a form this service handed out counts: a page elsewhere
  // cannot read the form, so it cannot send its token.
  if (!takeFormToken(req.get_param_value(kFormTokenField))) {
    res.status = 403;
    res.set_content(page("Formular abgelaufen",
                         "<p>Dieses Formular ist abgelaufen oder kam nicht von dieser Seite. Nichts wurde "
                         "geändert.</p><p><a href=\"/aktivieren\">Code erneut eingeben</a></p>"),
                    "text/html; charset=utf-8");
    return;
  }
  bool done;
  {
    base::Lock lk(mu_);
    done = settleLocked(code, confirm);
  }
  if (!done) {
    res.status = 404;
    res.set_content(page("Code unbekannt",
                         "<p>Den Code <b>" + escapeHTML(code) +
                             "</b> gibt es nicht, oder er ist abgelaufen. Starte die Anmeldung in der App neu.</p>"
                             "<p><a href=\"/aktivieren\">Anderen Code eingeben</a></p>"),
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(confirm ? page("Gerät angemeldet",
                                 "<p>Das Gerät ist jetzt mit dem Konto <b>" + escapeHTML(cat_.Player.Name) +
                                     "</b> verbunden. Du kannst dieses Fenster schließen.</p>")
                          : page("Anmeldung abgelehnt", "<p>Das Gerät wurde nicht angemeldet.</p>"),
                  "text/html; charset=utf-8");
}

void StandIn::controlConfirm(const httplib::Request& req, httplib::Response& res) {
  if (!controlAllowed(req, controlToken_)) return error(res, 401, "unauthorized", "Steuerung nur mit dem Schlüssel des Dienstes.");
  auto body = bodyObject(req, res);
  if (!body) return;
  std::string code = text(*body, "user_code");
  const bool confirm = text(*body, "action") != "deny";
  base::Lock lk(mu_);
  if (code.empty()) {
    // Without a code: the one pending code, if there is exactly one.
    std::vector<std::string> pending;
    for (const auto& [k, c] : codes_)
      if (c.State == CodeState::pending && Clock::now() < c.Expires) pending.push_back(c.UserCode);
    if (pending.size() != 1)
      return error(res, 409, "ambiguous",
                   pending.empty() ? "Keine Anmeldung wartet." : "Mehrere Anmeldungen warten – bitte den Code angeben.");
    code = pending.front();
  }
  PendingCode* c = findUserCodeLocked(code);
  if (!c || !settleLocked(code, confirm))
    return error(res, 404, "not_found", "Den Code " + code + " gibt es nicht, oder er ist abgelaufen.");
  reply(res, 200, Json{{"user_code", c->UserCode}, {"confirmed", confirm}});
}

void StandIn::controlPublish(const httplib::Request& req, httplib::Response& res) {
  if (!controlAllowed(req, controlToken_)) return error(res, 401, "unauthorized", "Steuerung nur mit dem Schlüssel des Dienstes.");
  auto body = bodyObject(req, res);
  if (!body) return;
  const std::string product = text(*body, "product"), version = text(*body, "version");
  const GameEntry* g = cat_.game(product);
  const ReleaseEntry* rel = nullptr;
  if (g)
    for (const auto& r : g->Releases)
      if (r.Version == version) rel = &r;
  if (!rel) return error(res, 404, "not_found", "Im Katalog gibt es " + product + " " + version + " nicht.");
  base::Lock lk(mu_);
  if (published_.insert({product, version}).second) publishedAt_[product + " " + version] = unixNow();
  reply(res, 200, Json{{"product", product}, {"version", version}, {"published", true}});
}

}  // namespace stand_in

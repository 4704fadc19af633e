#include "pages.h"

namespace stand_in {

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view bodyHTML) {
  std::string out =
      "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out += escapeHTML(title);
  out += " – Velkran</title><style>"
         "body{font-family:system-ui,sans-serif;background:#14121c;color:#eee;margin:0;padding:3rem 1rem}"
         "main{max-width:30rem;margin:auto;background:#221f2e;padding:2rem;border-radius:12px}"
         "h1{margin-top:0;font-size:1.5rem}input{font-size:1.4rem;letter-spacing:.15em;padding:.4rem;width:12rem;"
         "text-transform:uppercase}button{font-size:1rem;padding:.5rem 1rem;margin:.8rem .5rem 0 0;border-radius:6px;"
         "border:0;cursor:pointer}.ja{background:#ffb020}.nein{background:#555;color:#eee}a{color:#ffb020}"
         "</style></head><body><main><h1>";
  out += escapeHTML(title);
  out += "</h1>";
  out += bodyHTML;
  out += "</main></body></html>\n";
  return out;
}

std::string confirmForm(std::string_view code, std::string_view device, std::string_view account,
                        std::string_view formToken) {
  std::string body;
  if (!device.empty())
    body += "<p>Das Gerät <b>" + escapeHTML(device) + "</b> möchte sich mit dem Konto <b>" + escapeHTML(account) +
            "</b> verbinden.</p>";
  else
    body += "<p>Gib den Code ein, den die Velkran-App zeigt.</p>";
  body +=
      "<form method=\"post\" action=\"/aktivieren\">"
      "<input type=\"hidden\" name=\"" + std::string(kFormTokenField) + "\" value=\"" + escapeHTML(formToken) +
      "\">"
      "<label>Code<br><input name=\"code\" maxlength=\"16\" autocomplete=\"off\" required value=\"" +
      escapeHTML(code) +
      "\"></label><br>"
      "<button class=\"ja\" name=\"aktion\" value=\"bestaetigen\">Bestätigen</button>"
      "<button class=\"nein\" name=\"aktion\" value=\"ablehnen\">Ablehnen</button>"
      "</form>";
  return page("Gerät anmelden", body);
}

}  // namespace stand_in

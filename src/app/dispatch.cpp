#include "app/dispatch.h"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace app {

namespace {

using base::Json;
using Handler = std::function<base::Result<Json>(App&, const Json& args)>;

base::Error badArgs(std::string_view op, std::string_view why) {
  return base::Error::plain(fmt::format("Ungültige Argumente für {}: {}", op, why));
}

// Checks the number of arguments; the page passes them in the operation's order.
base::Result<void> wantCount(std::string_view op, const Json& args, size_t n) {
  if (args.size() == n) return {};
  return base::fail(badArgs(op, fmt::format("erwartet {} {}, erhalten {}.", n, n == 1 ? "Argument" : "Argumente",
                                            args.size())));
}

base::Result<std::string> textArg(std::string_view op, const Json& args, size_t i, std::string_view what) {
  if (!args[i].is_string()) return base::fail(badArgs(op, fmt::format("{} muss ein Text sein.", what)));
  return args[i].get<std::string>();
}

// Wraps the common shapes of operations into handlers.
template <class F>
Handler noArgs(std::string_view op, F f) {
  return [op, f](App& a, const Json& args) -> base::Result<Json> {
    TRY_VOID(wantCount(op, args, 0));
    using R = decltype(f(a));
    if constexpr (std::is_void_v<R>) {
      f(a);
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, base::Result<void>>) {
      TRY_VOID(f(a));
      return Json(nullptr);
    } else {
      TRY(v, f(a));
      return base::toJson(v);
    }
  };
}

template <class F>
Handler productArg(std::string_view op, F f) {
  return [op, f](App& a, const Json& args) -> base::Result<Json> {
    TRY_VOID(wantCount(op, args, 1));
    TRY(product, textArg(op, args, 0, "Das Spiel"));
    using R = decltype(f(a, product));
    if constexpr (std::is_void_v<R>) {
      f(a, product);
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, base::Result<void>>) {
      TRY_VOID(f(a, product));
      return Json(nullptr);
    } else {
      TRY(v, f(a, product));
      return base::toJson(v);
    }
  };
}

// Two text arguments: a product slug and a mode or action.
template <class F>
Handler twoTexts(std::string_view op, std::string_view second, F f) {
  return [op, second, f](App& a, const Json& args) -> base::Result<Json> {
    TRY_VOID(wantCount(op, args, 2));
    TRY(product, textArg(op, args, 0, "Das Spiel"));
    TRY(other, textArg(op, args, 1, second));
    return f(a, product, other);
  };
}

struct Op {
  std::string name;
  Handler run;
};

const std::vector<Op>& operations() {
  static const std::vector<Op> ops = [] {
    std::vector<Op> v;
    auto add = [&](const char* name, Handler h) { v.push_back({name, std::move(h)}); };
    // State is wrapped by hand: it has no error.
    add("State", noArgs("State", [](App& a) { return base::Result<library::State>(a.State()); }));
    add("Login", noArgs("Login", [](App& a) { return a.Login(); }));
    add("OpenLogin", noArgs("OpenLogin", [](App& a) { a.OpenLogin(); }));
    add("CancelLogin", noArgs("CancelLogin", [](App& a) { a.CancelLogin(); }));
    add("Logout", noArgs("Logout", [](App& a) { return a.Logout(); }));
    add("Refresh", noArgs("Refresh", [](App& a) { return a.Refresh(); }));
    add("Install", productArg("Install", [](App& a, const std::string& p) { return a.Install(p); }));
    add("Cancel", productArg("Cancel", [](App& a, const std::string& p) { a.Cancel(p); }));
    add("Uninstall", productArg("Uninstall", [](App& a, const std::string& p) { return a.Uninstall(p); }));
    add("Launch", productArg("Launch", [](App& a, const std::string& p) { return a.Launch(p); }));
    add("UpdateAndLaunch",
        productArg("UpdateAndLaunch", [](App& a, const std::string& p) { return a.UpdateAndLaunch(p); }));
    add("UpdateAll", noArgs("UpdateAll", [](App& a) { return a.UpdateAll(); }));
    add("SetGameUpdateMode",
        twoTexts("SetGameUpdateMode", "Die Einstellung",
                 [](App& a, const std::string& p, const std::string& mode) -> base::Result<Json> {
                   TRY_VOID(a.SetGameUpdateMode(p, mode));
                   return Json(nullptr);
                 }));
    add("PauseDownloads", noArgs("PauseDownloads", [](App& a) { a.PauseDownloads(); }));
    add("ResumeDownloads", noArgs("ResumeDownloads", [](App& a) { a.ResumeDownloads(); }));
    add("OpenShop", productArg("OpenShop", [](App& a, const std::string& p) { return a.OpenShop(p); }));
    add("OpenAccount", noArgs("OpenAccount", [](App& a) { a.OpenAccount(); }));
    add("ShowFolder", productArg("ShowFolder", [](App& a, const std::string& p) { return a.ShowFolder(p); }));
    add("AddExisting", productArg("AddExisting", [](App& a, const std::string& p) { return a.AddExisting(p); }));
    add("ChooseLibraryDir", noArgs("ChooseLibraryDir", [](App& a) { return a.ChooseLibraryDir(); }));
    add("SaveSettings", [](App& a, const Json& args) -> base::Result<Json> {
      TRY_VOID(wantCount("SaveSettings", args, 1));
      if (!args[0].is_object()) return base::fail(badArgs("SaveSettings", "Die Einstellungen müssen ein Objekt sein."));
      library::Settings s = a.manager().Settings();
      if (auto r = base::fromJson(args[0], s); !r) return base::fail(badArgs("SaveSettings", r.error().message()));
      TRY_VOID(a.SaveSettings(s));
      return Json(nullptr);
    });
    add("Checks", productArg("Checks", [](App& a, const std::string& p) { return a.Checks(p); }));
    // The page gets the error when the action failed, else the fresh checks.
    add("Fix", twoTexts("Fix", "Die Aktion",
                        [](App& a, const std::string& p, const std::string& action) -> base::Result<Json> {
                          TRY(r, a.Fix(p, action));
                          if (r.Err) return base::fail(*r.Err);
                          return base::toJson(r.Checks);
                        }));
    add("CheckFiles", productArg("CheckFiles", [](App& a, const std::string& p) { return a.CheckFiles(p); }));
    add("RepairFiles", productArg("RepairFiles", [](App& a, const std::string& p) { return a.RepairFiles(p); }));
    add("EndFileCheck", productArg("EndFileCheck", [](App& a, const std::string& p) { a.EndFileCheck(p); }));
    add("Notifications",
        noArgs("Notifications", [](App& a) { return base::Result<bool>(a.Notifications()); }));
    add("SetNotifications", [](App& a, const Json& args) -> base::Result<Json> {
      TRY_VOID(wantCount("SetNotifications", args, 1));
      if (!args[0].is_boolean())
        return base::fail(badArgs("SetNotifications", "Der Schalter muss wahr oder falsch sein."));
      TRY_VOID(a.SetNotifications(args[0].get<bool>()));
      return Json(nullptr);
    });
    return v;
  }();
  return ops;
}

}  // namespace

const std::vector<std::string>& operationNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& op : operations()) n.push_back(op.name);
    return n;
  }();
  return names;
}

base::Result<Json> dispatch(App& a, std::string_view op, const Json& args) {
  for (const auto& o : operations()) {
    if (o.name != op) continue;
    if (!args.is_array()) return base::fail(badArgs(op, "Die Argumente müssen eine Liste sein."));
    try {
      return o.run(a, args);
    } catch (const std::exception& e) {
      // Nothing below is meant to throw; the page still gets its answer.
      return base::fail(fmt::format("Interner Fehler in {}: {}", op, e.what()));
    }
  }
  return base::fail(fmt::format("Unbekannte Operation: {}", op));
}

}  // namespace app

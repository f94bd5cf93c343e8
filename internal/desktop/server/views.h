// The records the calls answer and the pages render.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/server/params.h"

namespace sigappear {
struct Template;
}

namespace desktop {

class App;
class LocalServer;

// "app.state": version, support texts, online flag, workflow user, the device's short id...
Json stateView(App& app);
// "settings.get" and the answers of the changes (core/settings.h's SettingsView).
Json settingsView(App& app);
// The rows of the signing screen with their texts, the checked rows' total size and count.
Json filesView(App& app);
// {"added", "errors" (null when none), "view"}.
Json addAnswer(App& app, const AddResult& r);

// {"image": a PNG data URL} of the template at the size (points, clamped like boxes), drawn with
// the certificate's names or a sample signer.
base::Result<Json> previewTemplate(App& app, const sigappear::Template& t, const std::string& thumb, double w,
                                   double h);

// {"url", "pages", "name"}: the row's signed output ("output") or its PDF, as a preview.
base::Result<Json> previewRow(const base::Context& ctx, App& app, LocalServer& srv, const std::string& id,
                              const std::string& which);
// {"report", "url"}.
base::Result<Json> verifyWithPreview(const base::Context& ctx, App& app, LocalServer& srv, const std::string& path);

// The first 8 characters of the device id, upper-cased.
std::string shortDevice(std::string_view id);

}  // namespace desktop

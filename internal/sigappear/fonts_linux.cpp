// The stamp fonts of Windows on Linux: the installed faces that share their metrics (Liberation,
// from fonts-liberation2), found through fontconfig, so a stamp lays out and looks as on Windows.
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/owned.h"
#include "internal/base/text.h"
#include "internal/sigappear/fonts.h"

namespace sigappear {

namespace {

// Letters a stamp in Vietnamese needs: Liberation 1.07 lacks most of them, 2.x has them all.
constexpr char32_t kVietnamese[] =
    U"ĂÂĐÊÔƠƯăâđêôơưẠẢẤẦẨẪẬẮẰẲẴẶẸẺẼẾỀỂỄỆỈỊỌỎỐỒỔỖỘỚỜỞỠỢỤỦỨỪỬỮỰỲỴỶỸạảấầẩẫậắằẳẵặẹẻẽếềểễệỉịọỏốồổỗộớờởỡợụủứừửữựỳỵỷỹ";

struct Family {
  const char* asked;                  // the Windows name fontconfig is asked for
  std::vector<const char*> accepted;  // faces with the same metrics
};

const Family* familyOf(const std::string& name) {
  static const Family times{"Times New Roman", {"Times New Roman", "Liberation Serif", "Tinos"}};
  static const Family arial{"Arial", {"Arial", "Liberation Sans", "Arimo"}};
  if (name == "times") return &times;
  if (name == "arial") return &arial;
  return nullptr;
}

// The configuration read at the first look-up, until resetInstalledFonts or the program's end
// (given back then, or what fontconfig holds for it reads as a leak).
base::Owned<FcConfig, FcConfigDestroy> config GUARDED_BY(fontMu);

bool acceptedFamily(FcPattern* font, const Family& f) {
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    for (const char* want : f.accepted) {
      if (base::EqualFold(reinterpret_cast<const char*>(name), want)) return true;
    }
  }
  return false;
}

}  // namespace

std::string installedFontFile(const std::string& name, bool bold) {
  const Family* f = familyOf(name);
  if (f == nullptr) return "";
  if (config == nullptr) config.reset(FcInitLoadConfigAndFonts());
  if (config == nullptr) return "";
  base::Owned<FcPattern, FcPatternDestroy> pat(FcPatternCreate());
  base::Owned<FcCharSet, FcCharSetDestroy> letters(FcCharSetCreate());
  if (pat == nullptr || letters == nullptr) return "";
  for (char32_t c : std::u32string_view(kVietnamese)) FcCharSetAddChar(letters.get(), static_cast<FcChar32>(c));
  FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(f->asked));
  FcPatternAddInteger(pat.get(), FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat.get(), FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddBool(pat.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config.get(), pat.get(), FcMatchPattern);
  FcDefaultSubstitute(pat.get());
  // fontconfig always offers something (a sans face for any name): take the best-ranked face that
  // has the metrics, the weight and the letters, or none.
  FcResult res = FcResultNoMatch;
  base::Owned<FcFontSet, FcFontSetDestroy> sorted(FcFontSort(config.get(), pat.get(), FcFalse, nullptr, &res));
  std::string found;
  for (int i = 0; sorted != nullptr && i < sorted->nfont && found.empty(); ++i) {
    FcPattern* font = sorted->fonts[i];
    int weight = 0, slant = 0, index = 0;
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    if (!acceptedFamily(font, *f)) continue;
    if (FcPatternGetInteger(font, FC_WEIGHT, 0, &weight) != FcResultMatch || (weight >= FC_WEIGHT_DEMIBOLD) != bold)
      continue;
    if (FcPatternGetInteger(font, FC_SLANT, 0, &slant) != FcResultMatch || slant != FC_SLANT_ROMAN) continue;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch && index != 0) continue;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetIsSubset(letters.get(), has))
      continue;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    found = reinterpret_cast<const char*>(file);
  }
  return found;
}

void resetInstalledFonts() { config.reset(); }

}  // namespace sigappear

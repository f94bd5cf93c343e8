// What a later appearance paints over. Whatever appeared on a page after a signature (a later
// signature's widget, a filled field's new appearance, a later signer's stamp) hides what the
// signed revision drew there only where its opaque paint lies over the signed page's marks.
//
// A small interpreter of content streams reads both sides in default user space of the page:
//  - the signed side's marks: the extents of text (text matrix, font size, glyph widths where the
//    font gives them, else a generous box), images and filled paths of the page's content, its
//    form XObjects and its annotations' normal appearances;
//  - the later side's opaque paint: fills, thick strokes and images, drawn at an opacity of at
//    least kHidingAlpha, images through their soft mask, stencil or mask where one makes them
//    transparent in places.
// Each side errs its own way where it cannot read something (an unknown operator, an unreadable
// stream, a shading, an inline image, a Type3 font, a soft mask in the graphics state, work beyond
// the budget): a mark for the signed side, opaque paint for the later side, so that what is not
// understood never hides an attack. Clipping is followed as the bounding box of the clip path,
// which errs the same way on both sides.
//
// The later paint of one page is drawn together onto a grid (so that a cover split into many
// pieces is one cover), and a point counts as hidden where the square around it is opaque: one of
// kEraserWidth for light paint (white over text erases it, however thin), one of kInkWidth for any
// paint (a signature's ink, a seal's strokes or a rule leave the text under them readable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pdf/objects.h"
#include "internal/pdf/pages.h"
#include "internal/pdf/reader.h"

namespace pdf {

// The opacity from which paint (a fill's constant alpha, an image pixel's mask value) hides what
// is under it.
constexpr double kHidingAlpha = 0.75;
// Paint at least this light (luminance from 0 to 1) is the paper's colour or near it: it erases
// what it covers. Colours that cannot be read, and images without a soft mask, count as light.
constexpr double kLightPaint = 0.5;
// Light paint erases where it is at least this wide (in points) in every direction: a decimal
// point is about as wide.
constexpr double kEraserWidth = 1.0;
// Darker paint is ink where it is narrower than this (a signature, a seal's rings and letters, a
// rule): the marks under it stay readable around it. Wider, it covers them.
constexpr double kInkWidth = 4.0;

// Something that appeared on a page of the newest revision after the signature.
struct LaterAppearance {
  const Page* page = nullptr;  // of the newest revision's page list
  Dict annot;                  // the annotation as the newest revision has it
  std::int64_t num = -1;       // its object number; -1 when it is direct
  // It takes the place of the signed revision's object num (a field filled in, a prepared
  // signature field signed): that object's old appearance is no mark, and what it hid when signed
  // was hidden already.
  bool replaces = false;
  std::string subtype;  // for the overlay's text
};

// A page of the newest revision on which later paint hides a mark of the signed revision, with
// the subtype of an annotation that paints there.
struct HiddenOnPage {
  const Page* page = nullptr;
  std::string subtype;
};

// The pages where what appeared hides what the signed revision drew, in the order of the
// appearances' pages; an object listed again for a page it is listed for already counts as first
// listed. signedR reads the signed revision, newR the newest. The work is bounded, for each page
// and for all together: a page left without work to judge it counts as hidden. Fails only with
// the context's error once it ends.
base::Result<std::vector<HiddenOnPage>> PaintedOver(Reader& signedR, Reader& newR,
                                                    const std::vector<LaterAppearance>& later,
                                                    const base::Context& ctx);

// The annotation's flags as viewers read them: a positive whole number (6.0 too), else none.
std::int64_t AnnotationFlags(Reader& r, const Dict& annot);

// The normal appearance that viewers draw for an annotation: /AP /N when it is a stream, else the
// stream of /N that /AS names; null when there is none.
Stream NormalAppearance(Reader& r, const Dict& annot);

}  // namespace pdf

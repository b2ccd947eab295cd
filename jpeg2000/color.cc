// sYCC to RGB as OpenJPEG's reference decoder converts it, so that our
// samples agree with opj_decompress. The reference code walks the chroma
// planes with pointers and can step past the last chroma sample of a
// plane whose origin is odd; here every luma sample looks its chroma pair
// up by index instead, and an index beyond the plane takes the last pair
// of its row or column.

#include "jpeg2000/color.h"

#include <math.h>
#include <stdio.h>

namespace {

const char kSource[] = "color";

struct Converter {
  double offset;  // 2^(prec-1): the chroma value that means no colour
  double upper;   // 2^prec - 1

  // One sample triple. The products are truncated toward zero before they
  // are added to Y, as the reference code's integer casts do.
  void toRgb(int y, int cb, int cr, int &r, int &g, int &b) const {
    const double u = cb - offset, v = cr - offset;
    r = clamp(y + trunc(1.402 * v));
    g = clamp(y - trunc(0.344 * u + 0.714 * v));
    b = clamp(y + trunc(1.772 * u));
  }
  int clamp(double value) const { return static_cast<int>(value < 0 ? 0 : value > upper ? upper : value); }
};

enum Layout { k444, k422, k420, kOther };

Layout layoutOf(const opj_image_t *img) {
  const opj_image_comp_t *c = img->comps;
  if (c[0].dx != 1 || c[0].dy != 1) return kOther;
  if (c[1].dx == 1 && c[2].dx == 1 && c[1].dy == 1 && c[2].dy == 1) return k444;
  if (c[1].dx == 2 && c[2].dx == 2 && c[1].dy == 1 && c[2].dy == 1) return k422;
  if (c[1].dx == 2 && c[2].dx == 2 && c[1].dy == 2 && c[2].dy == 2) return k420;
  return kOther;
}

// The chroma column of luma column j in a row whose first column, at an
// odd image origin (offx 1), has no chroma pair of its own.
inline OPJ_UINT32 pairColumn(OPJ_UINT32 j, OPJ_UINT32 offx) { return (j - offx) / 2; }

}  // namespace

void color_sycc_to_rgb(opj_image_t *img) {
  if (img->numcomps < 3) {
    img->color_space = OPJ_CLRSPC_GRAY;
    return;
  }
  const Layout layout = layoutOf(img);
  opj_image_comp_t *comps = img->comps;
  const OPJ_UINT32 prec = comps[0].prec;
  const OPJ_UINT32 maxw = comps[0].w, maxh = comps[0].h;
  const OPJ_UINT32 cw = comps[1].w < comps[2].w ? comps[1].w : comps[2].w;
  const OPJ_UINT32 ch = comps[1].h < comps[2].h ? comps[1].h : comps[2].h;
  if (layout == kOther || prec < 1 || prec > 31 || cw == 0 || ch == 0 || !comps[0].data || !comps[1].data ||
      !comps[2].data) {
    fprintf(stderr, "%s:%d:color_sycc_to_rgb\n\tCAN NOT CONVERT\n", kSource, 350);
    return;
  }

  const size_t max = static_cast<size_t>(maxw) * maxh;
  OPJ_INT32 *planes[3];
  for (int p = 0; p < 3; p++) {
    planes[p] = static_cast<OPJ_INT32 *>(opj_image_data_alloc(sizeof(OPJ_INT32) * (max ? max : 1)));
    if (!planes[p]) {
      for (int q = 0; q < p; q++) opj_image_data_free(planes[q]);
      return;
    }
  }

  const Converter convert = {ldexp(1.0, static_cast<int>(prec) - 1), ldexp(1.0, static_cast<int>(prec)) - 1};
  const OPJ_INT32 *y = comps[0].data, *cb = comps[1].data, *cr = comps[2].data;
  const OPJ_UINT32 stride1 = comps[1].w, stride2 = comps[2].w;
  const OPJ_UINT32 offx = layout == k444 ? 0 : (img->x0 & 1U);
  const OPJ_UINT32 offy = layout == k420 ? (img->y0 & 1U) : 0;
  const OPJ_UINT32 loopmaxh = maxh - offy;

  for (OPJ_UINT32 i = 0; i < maxh; i++) {
    // The chroma row of this luma row, or none: the first row at an odd
    // origin is converted with Cb and Cr both 0.
    bool rowHasChroma = true;
    OPJ_UINT32 chromaRow = i;
    bool lastOddRow = false;
    bool secondOfPair = false;
    if (layout == k420) {
      if (offy && i == 0) {
        rowHasChroma = false;
      } else {
        const OPJ_UINT32 r = i - offy;
        chromaRow = r / 2;
        secondOfPair = (r & 1U) != 0;
        lastOddRow = (loopmaxh & 1U) && r == loopmaxh - 1;
      }
    }
    if (chromaRow >= ch) chromaRow = ch - 1;

    for (OPJ_UINT32 j = 0; j < maxw; j++) {
      const size_t at = static_cast<size_t>(i) * maxw + j;
      int cbValue = 0, crValue = 0;
      bool zeroChroma = !rowHasChroma;
      OPJ_UINT32 chromaColumn = j;
      if (layout != k444 && !zeroChroma) {
        if (lastOddRow) {
          // The reference code pairs the last row of an odd height from
          // its first column on, whatever the origin.
          chromaColumn = j / 2;
        } else if (offx && j == 0) {
          // The first column at an odd origin has no pair of its own: Cb
          // and Cr 0 in a first row, the row pair's first chroma sample in
          // the second row of a 4:2:0 pair.
          zeroChroma = !secondOfPair;
          chromaColumn = 0;
        } else {
          chromaColumn = pairColumn(j, offx);
        }
      }
      if (!zeroChroma) {
        if (chromaColumn >= cw) chromaColumn = cw - 1;
        cbValue = cb[static_cast<size_t>(chromaRow) * stride1 + chromaColumn];
        crValue = cr[static_cast<size_t>(chromaRow) * stride2 + chromaColumn];
      }
      convert.toRgb(y[at], cbValue, crValue, planes[0][at], planes[1][at], planes[2][at]);
    }
  }

  for (int p = 0; p < 3; p++) {
    opj_image_data_free(comps[p].data);
    comps[p].data = planes[p];
  }
  for (int p = 1; p < 3; p++) {
    comps[p].w = comps[0].w;
    comps[p].h = comps[0].h;
    comps[p].dx = comps[0].dx;
    comps[p].dy = comps[0].dy;
  }
  img->color_space = OPJ_CLRSPC_SRGB;
}

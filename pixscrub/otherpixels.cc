/*
 * Blanks the float and double float pixel elements at a data set's top level, and refuses any
 * other pixel element that is not Pixel Data. blankOtherPixels walks the top-level elements in
 * order and passes each float element to blankFloatPixels with its sample width (4 or 8 bytes).
 * The first refusal text stops the walk and is returned. blankFloatPixels reaches the element's
 * bytes through valueBytes. It zeroes every byte when Rows or Columns is missing or zero;
 * otherwise, once the length matches the image size, it applies the crop values' rub-out to each
 * frame.
 */
#include "pixscrub/otherpixels.h"

#include <cstring>
#include <string>

#include "core/dicom/declaredsize.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "pixscrub/anonymize.h"
#include "pixscrub/rubout.h"

namespace {

// The value bytes of a float pixel element in memory, in the order the
// file holds them on a little-endian machine: NULL when the element is held
// in no form whose bytes stand one sample after the other.
Uint8 *valueBytes(DcmElement &element) {
  // The VR picks the accessor: OF and FL as 32-bit floats, OD and FD as 64-bit floats, OB and UN
  // as bytes. Any other VR gives NULL, which the caller turns into a refusal.
  switch (element.ident()) {
    case EVR_OF:
    case EVR_FL: {
      Float32 *values = NULL;
      return element.getFloat32Array(values).good() ? reinterpret_cast<Uint8 *>(values) : NULL;
    }
    case EVR_OD:
    case EVR_FD: {
      Float64 *values = NULL;
      return element.getFloat64Array(values).good() ? reinterpret_cast<Uint8 *>(values) : NULL;
    }
    case EVR_OB:
    case EVR_UN: {
      Uint8 *values = NULL;
      return element.getUint8Array(values).good() ? values : NULL;
    }
    default:
      return NULL;
  }
}

OFString blankFloatPixels(DcmDataset &dataset, DcmElement &element, size_t sampleBytes,
                          const ScrubSettings &settings) {
  const OFString tag = element.getTag().toString();
  const unsigned long long length = element.getLength();
  if (length == 0) return "";
  // The bytes stand in the file's order only on a little-endian machine, so any other byte order
  // refuses instead of blanking.
  if (gLocalByteOrder != EBO_LittleEndian) return tag + " cannot be blanked on this machine";
  Uint8 *bytes = valueBytes(element);
  if (bytes == NULL) return tag + " holds its values in a form that cannot be blanked";

  Uint16 rows = 0, columns = 0;
  if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad() ||
      rows == 0 || columns == 0) {
    // No image to keep a region of: nothing of them can be told safe.
    memset(bytes, 0, static_cast<size_t>(length));
    return "";
  }
  if (!rubOutAsked(settings))
    return tag + " cannot follow a clip region or a scaling: only crop values blank it";
  Uint16 samples = 1;
  if (dataset.tagExists(DCM_SamplesPerPixel, OFFalse) &&
      (dataset.findAndGetUint16(DCM_SamplesPerPixel, samples).bad() || samples != 1))
    return tag + " goes with a Samples per Pixel (0028,0002) other than 1";
  const unsigned long long frames = static_cast<unsigned long long>(frameCountOf(dataset));
  // For example, 512 rows by 512 columns, 2 frames, Float Pixel Data (4 bytes): 512*512*2*4 =
  // 2097152 bytes. The product is taken in unsigned long long so it cannot wrap.
  const unsigned long long expected = static_cast<unsigned long long>(rows) * columns * frames * sampleBytes;
  if (length != expected)
    return tag + " holds " + std::to_string(length).c_str() + " bytes, not the " + std::to_string(expected).c_str() +
           " of " + std::to_string(frames).c_str() + " frames of Rows (0028,0010) x Columns (0028,0011)";
  const RubOutPlan plan = parseCropValues(settings.cropValues, columns, rows);
  rubOutWideFrames(bytes, sampleBytes, columns, rows, static_cast<unsigned long>(frames), plan, settings.lastRegion);
  return "";
}

}  // namespace

bool holdsTopLevelPixels(DcmDataset &dataset) {
  return dataset.tagExists(DCM_PixelData, OFFalse) || dataset.tagExists(DCM_FloatPixelData, OFFalse) ||
         dataset.tagExists(DCM_DoubleFloatPixelData, OFFalse);
}

OFString blankOtherPixels(DcmDataset &dataset, const ScrubSettings &settings) {
  // card() counts only the top-level elements, so pixels nested in sequences are not visited.
  // Pixel Data itself passes without refusal and is left to the pixel work.
  for (unsigned long i = 0; i < dataset.card(); i++) {
    DcmElement &element = *dataset.getElement(i);
    const DcmTagKey key = element.getTag();
    OFString refusal;
    if (key == DCM_FloatPixelData)
      refusal = blankFloatPixels(dataset, element, 4, settings);
    else if (key == DCM_DoubleFloatPixelData)
      refusal = blankFloatPixels(dataset, element, 8, settings);
    else if (holdsPixels(key) && key != DCM_PixelData)
      refusal = key.toString() + " holds pixels of a retired pixel group, which no pixel work blanks";
    if (!refusal.empty()) return refusal;
  }
  return "";
}

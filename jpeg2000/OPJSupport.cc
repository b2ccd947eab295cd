// The OpenJPEG glue: memory streams, the format probe, decoding into the
// caller's frame buffer and encoding a frame into a new codestream.

#include "jpeg2000/OPJSupport.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <openjpeg.h>

#include "jpeg2000/codestream.h"
#include "jpeg2000/color.h"

namespace {

// The first field of every diagnostic line.
const char kSource[] = "OPJSupport";

// ---------------------------------------------------------------------------
// Memory streams

// A block of memory that a stream reads or writes. An output block grows
// as the codestream needs it, up to the largest length that a pixel item
// can hold.
struct MemoryBlock {
  Uint8 *data;
  size_t size;      // bytes in the block (written so far, for an output block)
  size_t position;  // next byte to read or write
  size_t capacity;  // bytes allocated (output blocks)
};

const size_t kMaxOutput = 0xFFFFFFFEu;

OPJ_SIZE_T readBlock(void *buffer, OPJ_SIZE_T n, void *user) {
  MemoryBlock *block = static_cast<MemoryBlock *>(user);
  // The end of the data answers -1: OpenJPEG takes 0 for "nothing yet" and
  // would ask again forever.
  if (block->position >= block->size) return static_cast<OPJ_SIZE_T>(-1);
  const size_t count = n < block->size - block->position ? n : block->size - block->position;
  memcpy(buffer, block->data + block->position, count);
  block->position += count;
  return count;
}

// Makes room for end bytes in an output block, new bytes zeroed.
bool reserve(MemoryBlock *block, size_t end) {
  if (end > kMaxOutput) return false;
  if (end <= block->capacity) return true;
  size_t capacity = block->capacity > kMaxOutput / 2 ? kMaxOutput : block->capacity * 2;
  if (capacity < end) capacity = end;
  Uint8 *data = new (std::nothrow) Uint8[capacity];
  if (!data) return false;
  memcpy(data, block->data, block->size);
  memset(data + block->size, 0, capacity - block->size);
  delete[] block->data;
  block->data = data;
  block->capacity = capacity;
  return true;
}

OPJ_SIZE_T writeBlock(void *buffer, OPJ_SIZE_T n, void *user) {
  MemoryBlock *block = static_cast<MemoryBlock *>(user);
  if (n > kMaxOutput - block->position || !reserve(block, block->position + n)) return static_cast<OPJ_SIZE_T>(-1);
  memcpy(block->data + block->position, buffer, n);
  block->position += n;
  if (block->position > block->size) block->size = block->position;
  return n;
}

OPJ_OFF_T skipInput(OPJ_OFF_T n, void *user) {
  MemoryBlock *block = static_cast<MemoryBlock *>(user);
  if (n < 0) return -1;
  const size_t left = block->size - (block->position < block->size ? block->position : block->size);
  const size_t count = static_cast<OPJ_UINT64>(n) < left ? static_cast<size_t>(n) : left;
  block->position += count;
  return static_cast<OPJ_OFF_T>(count);
}

OPJ_OFF_T skipOutput(OPJ_OFF_T n, void *user) {
  MemoryBlock *block = static_cast<MemoryBlock *>(user);
  if (n < 0 || static_cast<OPJ_UINT64>(n) > kMaxOutput - block->position) return -1;
  if (!reserve(block, block->position + static_cast<size_t>(n))) return -1;
  block->position += static_cast<size_t>(n);
  if (block->position > block->size) block->size = block->position;
  return n;
}

OPJ_BOOL seekBlock(OPJ_OFF_T p, void *user) {
  MemoryBlock *block = static_cast<MemoryBlock *>(user);
  if (p < 0 || static_cast<OPJ_UINT64>(p) > block->size) return OPJ_FALSE;
  block->position = static_cast<size_t>(p);
  return OPJ_TRUE;
}

void keepBlock(void *) {}

opj_stream_t *inputStream(MemoryBlock *block) {
  opj_stream_t *stream = opj_stream_default_create(OPJ_TRUE);
  if (!stream) return NULL;
  opj_stream_set_read_function(stream, readBlock);
  opj_stream_set_skip_function(stream, skipInput);
  opj_stream_set_seek_function(stream, seekBlock);
  opj_stream_set_user_data(stream, block, keepBlock);
  opj_stream_set_user_data_length(stream, block->size);
  return stream;
}

opj_stream_t *outputStream(MemoryBlock *block) {
  opj_stream_t *stream = opj_stream_create(block->capacity, OPJ_FALSE);
  if (!stream) return NULL;
  opj_stream_set_write_function(stream, writeBlock);
  opj_stream_set_skip_function(stream, skipOutput);
  opj_stream_set_seek_function(stream, seekBlock);
  opj_stream_set_user_data(stream, block, keepBlock);
  return stream;
}

// ---------------------------------------------------------------------------
// The headers against the frame

// Reading the header makes OpenJPEG allocate per component and per tile
// (several kilobytes of coding state each) as the size marker declares,
// before the image exists to be checked. So the declared image must be the
// frame, and there may be at most one tile per 1024 samples of a plane: a
// codestream of tiny tiles would make a small frame cost hundreds of
// megabytes.
const Uint64 kSamplesPerTile = 1024;

Uint32 ceilDiv(Uint32 a, Uint32 b) { return static_cast<Uint32>((static_cast<Uint64>(a) + b - 1) / b); }

// Checks what the headers declare against the frame: the image, its
// components and tiles, and every tile-part there up to the end marker.
// OpenJPEG decodes a codestream cut at a tile boundary without complaint,
// the missing tiles blank. A palette box that makes more components than
// the frame has is refused: OpenJPEG would allocate a plane for each.
bool headersFit(const J2KHeaders &h, const J2KFrameGeometry &frame, const char *&why) {
  if (h.paletteChannels > frame.samplesPerPixel) {
    why = "a palette of more components than samples per pixel";
    return false;
  }
  if (h.components != frame.samplesPerPixel) {
    why = "a component count other than samples per pixel";
    return false;
  }
  if (h.x1 - h.x0 != frame.columns || h.y1 - h.y0 != frame.rows) {
    why = "an image size other than rows and columns";
    return false;
  }
  if (h.tiles > 1 + static_cast<Uint64>(frame.rows) * frame.columns / kSamplesPerTile) {
    why = "more tiles than the frame's size allows";
    return false;
  }
  for (Uint32 c = 0; c < h.components; c++) {
    const Uint8 *component = h.componentInfo + 3 * c;
    const Uint32 precision = (component[0] & 0x7F) + 1u;
    if (precision > 8u * frame.bytesPerSample) {
      why = "a component precision above bits allocated";
      return false;
    }
    if (c == 0 && (ceilDiv(h.x1, component[1]) - ceilDiv(h.x0, component[1]) != frame.columns ||
                   ceilDiv(h.y1, component[2]) - ceilDiv(h.y0, component[2]) != frame.rows)) {
      why = "a first component smaller than the frame";
      return false;
    }
  }
  why = h.incomplete;
  return why == NULL;
}

// Checks an image that OpenJPEG made against the frame: the header's image
// before decoding, the decoded image (palettes applied, colours converted)
// before its samples are copied.
bool imageFits(const opj_image_t *image, const J2KFrameGeometry &frame, bool decoded, const char *&why) {
  if (image->numcomps != frame.samplesPerPixel || (image->numcomps != 1 && image->numcomps != 3)) {
    why = "a component count other than samples per pixel (1 or 3)";
    return false;
  }
  if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->x1 - image->x0 != frame.columns ||
      image->y1 - image->y0 != frame.rows) {
    why = "an image size other than rows and columns";
    return false;
  }
  for (OPJ_UINT32 c = 0; c < image->numcomps; c++) {
    const opj_image_comp_t &comp = image->comps[c];
    if (comp.prec < 1 || comp.prec > 8u * frame.bytesPerSample) {
      why = "a component precision above bits allocated";
      return false;
    }
    // Before decoding, subsampled chroma is still allowed: the colour step
    // may bring it to full size.
    if ((c == 0 || decoded) && (comp.w != frame.columns || comp.h != frame.rows)) {
      why = "a component size other than rows and columns";
      return false;
    }
    if (decoded && !comp.data) {
      why = "a component without samples";
      return false;
    }
  }
  if ((image->comps[0].prec + 7) / 8 != frame.bytesPerSample) {
    why = "a sample width other than bits allocated";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Threads

int threadsFromEnvironment() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (count < 1) count = 1;
  const char *text = getenv("EDGE_J2K_THREADS");
  if (text && *text) {
    char *end = NULL;
    const long lower = strtol(text, &end, 10);
    if (*end == '\0' && lower >= 1 && lower < count) count = static_cast<int>(lower);
  }
  return count;
}

// One thread is OpenJPEG's own thread-less mode: explicit, so that its
// default from the environment does not start a pool.
thread_local int threadsOfThisThread = 0;

bool useThreads(opj_codec_t *codec) {
  const int threads = threadsOfThisThread > 0 ? threadsOfThisThread : OPJSupport::threadCount();
  return opj_codec_set_threads(codec, threads > 1 ? threads : 0) != 0;
}

// ---------------------------------------------------------------------------
// Decoding

// Everything one decompress call holds; released on every path.
struct DecodingState {
  opj_codec_t *codec = NULL;
  opj_stream_t *stream = NULL;
  opj_image_t *image = NULL;
  bool destroyImage = true;

  void releaseCodec() {
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
    codec = NULL;
    stream = NULL;
  }
  ~DecodingState() {
    releaseCodec();
    if (image && destroyImage) opj_image_destroy(image);
  }
};

bool multipleComponentTransform(opj_codec_t *codec) {
  opj_codestream_info_v2_t *info = opj_get_cstr_info(codec);
  if (!info) return false;
  const bool mct = info->m_default_tile_info.mct != 0;
  opj_destroy_cstr_info(&info);
  return mct;
}

template <typename T>
void copySamples(const opj_image_t *image, size_t count, Uint8 *output) {
  const OPJ_UINT32 n = image->numcomps;
  for (OPJ_UINT32 c = 0; c < n; c++) {
    const OPJ_INT32 *in = image->comps[c].data;
    for (size_t k = 0; k < count; k++) {
      // The low bits: signed samples keep their two's-complement pattern.
      const T value = static_cast<T>(static_cast<OPJ_UINT32>(in[k]));
      memcpy(output + (k * n + c) * sizeof(T), &value, sizeof(T));
    }
  }
}

// ---------------------------------------------------------------------------
// Encoding

// OpenJPEG refuses a resolution count whose lowest level would be smaller
// than one sample: 2^(resolutions-1) must not exceed the frame's sides.
int resolutionsFor(Uint16 columns, Uint16 rows, int resolutions) {
  const Uint32 side = columns < rows ? columns : rows;
  while (resolutions > 1 && (1u << (resolutions - 1)) > side) resolutions--;
  return resolutions;
}

opj_image_t *buildImage(const Uint8 *frame, int bitsPerSample, int precision, Uint16 columns, Uint16 rows,
                        Uint16 samplesPerPixel, EP_Interpretation colorModel, OFBool isSigned,
                        const opj_cparameters_t &parameters) {
  // Only the widths of Bits Allocated that the decoders read back: any
  // other would be coded as something the data set does not announce.
  if (bitsPerSample != 8 && bitsPerSample != 16) return NULL;
  if (precision == 0) precision = bitsPerSample;
  if (precision < 1 || precision > bitsPerSample) return NULL;
  const Uint32 mask = (1u << precision) - 1, sign = 1u << (precision - 1);
  OPJ_COLOR_SPACE colorSpace;
  switch (colorModel) {
    case EPI_Monochrome1:
    case EPI_Monochrome2:
      colorSpace = OPJ_CLRSPC_GRAY;
      break;
    case EPI_RGB:
      colorSpace = OPJ_CLRSPC_SRGB;
      break;
    case EPI_YBR_Full:
    case EPI_YBR_Full_422:
      colorSpace = OPJ_CLRSPC_SYCC;
      break;
    default:
      return NULL;
  }

  std::vector<opj_image_cmptparm_t> parms(samplesPerPixel);
  for (opj_image_cmptparm_t &p : parms) {
    memset(&p, 0, sizeof p);
    p.dx = static_cast<OPJ_UINT32>(parameters.subsampling_dx);
    p.dy = static_cast<OPJ_UINT32>(parameters.subsampling_dy);
    p.w = columns;
    p.h = rows;
    p.prec = static_cast<OPJ_UINT32>(precision);
    p.sgnd = isSigned ? 1 : 0;
  }
  opj_image_t *image = opj_image_create(samplesPerPixel, parms.data(), colorSpace);
  if (!image) return NULL;
  image->x0 = static_cast<OPJ_UINT32>(parameters.image_offset_x0);
  image->y0 = static_cast<OPJ_UINT32>(parameters.image_offset_y0);
  image->x1 = image->x0 + (columns - 1u) * parms[0].dx + 1;
  image->y1 = image->y0 + (rows - 1u) * parms[0].dy + 1;

  const size_t count = static_cast<size_t>(columns) * rows;
  for (Uint16 c = 0; c < samplesPerPixel; c++) {
    OPJ_INT32 *out = image->comps[c].data;
    for (size_t k = 0; k < count; k++) {
      const Uint8 *in = frame + (k * samplesPerPixel + c) * static_cast<size_t>(bitsPerSample / 8);
      Uint32 value = *in;
      if (bitsPerSample == 16) {
        Uint16 word;
        memcpy(&word, in, sizeof word);
        value = word;
      }
      // The low bits of the precision, whatever lies above them.
      value &= mask;
      out[k] = isSigned && (value & sign) ? static_cast<OPJ_INT32>(value) - static_cast<OPJ_INT32>(mask) - 1
                                          : static_cast<OPJ_INT32>(value);
    }
  }
  return image;
}

}  // namespace

OPJSupport::Format OPJSupport::probe(const Uint8 *data, size_t length) {
  static const Uint8 jp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  static const Uint8 j2kSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};
  if (!data || length <= 11) return kUnrecognised;
  if (memcmp(data, jp2Signature, 12) == 0 || memcmp(data, jp2Signature + 8, 4) == 0) return kJP2;
  if (memcmp(data, j2kSignature, 4) == 0) return kJ2K;
  return kUnrecognised;
}

Uint8 *OPJSupport::decompress(Uint8 *output, size_t outputSize, const J2KFrameGeometry &geometry, const Uint8 *data,
                              size_t length, size_t *decodedSize, OFBool *colorFlag) {
  if (decodedSize) *decodedSize = 0;
  if (colorFlag) *colorFlag = OFFalse;

  MemoryBlock block = {const_cast<Uint8 *>(data), data ? length : 0, 0, 0};
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);

  const Format format = probe(data, length);
  if (format == kUnrecognised) {
    fprintf(stderr, "%s:%d: decode format missing\n", kSource, 312);
    return NULL;
  }
  const size_t expected = static_cast<size_t>(geometry.rows) * geometry.columns * geometry.samplesPerPixel *
                          geometry.bytesPerSample;
  const char *why = NULL;
  J2KHeaders headers;
  J2KFigures figures;
  std::string problem;
  if (!output || outputSize != expected) {
    why = "a frame buffer of the wrong size";
  } else {
    switch (inspectJ2KCodestream(data, length, format == kJP2, expected, headers, figures, problem)) {
      case kJ2KOutOfProportion:
        fprintf(stderr, "%s:%d:\n\tcodestream out of proportion: %s\n", kSource, 317, problem.c_str());
        return NULL;
      case kJ2KUnreadable:
        why = problem.c_str();
        break;
      case kJ2KInProportion:
        headersFit(headers, geometry, why);
        break;
    }
  }
  if (why) {
    fprintf(stderr, "%s:%d:\n\tcodestream does not fit the frame: %s\n", kSource, 318, why);
    return NULL;
  }

  DecodingState state;
  state.stream = inputStream(&block);
  if (!state.stream) {
    fprintf(stderr, "%s:%d: NO decodeInfo.stream\n", kSource, 336);
    return NULL;
  }
  state.codec = opj_create_decompress(format == kJP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!state.codec) {
    fprintf(stderr, "%s:%d: NO coded\n", kSource, 343);
    return NULL;
  }
  // Strict decoding refuses a truncated codestream; a lenient decoder
  // would deliver the missing parts as plausible samples.
  if (!opj_setup_decoder(state.codec, &parameters) || !opj_decoder_set_strict_mode(state.codec, OPJ_TRUE) ||
      !useThreads(state.codec)) {
    fprintf(stderr, "%s:%d:\n\topj_setup_decoder failed\n", kSource, 356);
    return NULL;
  }
  if (!opj_read_header(state.stream, state.codec, &state.image)) {
    fprintf(stderr, "%s:%d:\n\topj_read_header failed\n", kSource, 364);
    return NULL;
  }
  if (!imageFits(state.image, geometry, false, why)) {
    fprintf(stderr, "%s:%d:\n\tcodestream does not fit the frame: %s\n", kSource, 366, why);
    return NULL;
  }
  if (!opj_set_decode_area(state.codec, state.image, parameters.DA_x0, parameters.DA_y0, parameters.DA_x1,
                           parameters.DA_y1)) {
    fprintf(stderr, "%s:%d:\n\topj_set_decode_area failed\n", kSource, 373);
    return NULL;
  }
  const bool transformed = multipleComponentTransform(state.codec);
  if (!opj_decode(state.codec, state.stream, state.image) || !opj_end_decompress(state.codec, state.stream)) {
    fprintf(stderr, "%s:%d:\n\topj_decode failed\n", kSource, 381);
    return NULL;
  }
  state.releaseCodec();

  // The colour step of OpenJPEG's reference decoder.
  opj_image_t *image = state.image;
  const bool declaredRgb = format == kJP2 && image->color_space == OPJ_CLRSPC_SRGB;
  if (image->color_space != OPJ_CLRSPC_SYCC && image->numcomps == 3 && image->comps[0].dx == image->comps[0].dy &&
      image->comps[1].dx != 1) {
    image->color_space = OPJ_CLRSPC_SYCC;
  } else if (image->numcomps <= 2) {
    image->color_space = OPJ_CLRSPC_GRAY;
  }
  bool converted = false;
  if (image->color_space == OPJ_CLRSPC_SYCC) {
    color_sycc_to_rgb(image);
    converted = image->color_space == OPJ_CLRSPC_SRGB;
  }
  // An ICC profile is not applied: the data set's photometric
  // interpretation says what the samples are.
  if (image->icc_profile_buf) {
    opj_image_data_free(image->icc_profile_buf);
    image->icc_profile_buf = NULL;
    image->icc_profile_len = 0;
  }

  // Samples that stayed sYCC because they could not be converted would
  // pass for the data set's colour model.
  if (image->color_space == OPJ_CLRSPC_SYCC) {
    why = "sYCC samples that cannot be converted";
  } else if (!imageFits(image, geometry, true, why)) {
    // why says it
  }
  if (why) {
    fprintf(stderr, "%s:%d:\n\tcodestream does not fit the frame: %s\n", kSource, 390, why);
    return NULL;
  }

  const size_t count = static_cast<size_t>(image->comps[0].w) * image->comps[0].h;
  if (geometry.bytesPerSample == 2) {
    copySamples<Uint16>(image, count, output);
  } else {
    copySamples<Uint8>(image, count, output);
  }
  if (decodedSize) *decodedSize = expected;
  if (colorFlag) *colorFlag = image->numcomps == 3 && (transformed || converted || declaredRgb);
  return output;
}

Uint8 *OPJSupport::compress(const Uint8 *frame, int bitsPerSample, Uint16 columns, Uint16 rows,
                            Uint16 samplesPerPixel, EP_Interpretation colorModel, OFBool isSigned, size_t &length,
                            int precision, OFBool componentTransform) {
  length = 0;
  if (!frame || columns == 0 || rows == 0 || samplesPerPixel == 0 || bitsPerSample <= 0) return NULL;
  const size_t estimated = static_cast<size_t>(rows) * columns * static_cast<size_t>(bitsPerSample / 8) *
                           samplesPerPixel;

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.numresolution = resolutionsFor(columns, rows, parameters.numresolution);
  opj_image_t *image =
      buildImage(frame, bitsPerSample, precision, columns, rows, samplesPerPixel, colorModel, isSigned, parameters);
  if (!image) return NULL;

  // One layer without a rate: every bit kept, a reversible codestream.
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  parameters.tcp_mct = componentTransform && samplesPerPixel == 3 ? 1 : 0;

  // The estimate is the start; noise can take more than its raw size.
  MemoryBlock block = {new (std::nothrow) Uint8[estimated + 1024], 0, 0, estimated + 1024};
  bool ok = block.data != NULL;
  opj_codec_t *codec = ok ? opj_create_compress(OPJ_CODEC_J2K) : NULL;
  ok = codec && opj_setup_encoder(codec, &parameters, image) && useThreads(codec);
  opj_stream_t *stream = ok ? outputStream(&block) : NULL;
  ok = stream && opj_start_compress(codec, image, stream);
  ok = ok && opj_encode(codec, stream);
  ok = ok && opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  if (codec) opj_destroy_codec(codec);
  opj_image_destroy(image);

  if (!ok) {
    delete[] block.data;
    return NULL;
  }
  length = block.size;
  return block.data;
}

int OPJSupport::threadCount() {
  static const int threads = threadsFromEnvironment();
  return threads;
}

void OPJSupport::setThreadsOfThisThread(int threads) { threadsOfThisThread = threads > 0 ? threads : 0; }

namespace {
// OpenJPEG holds a frame's samples as 32-bit integers, in the image and
// again in its tile, beside the frame and codestream of the caller.
constexpr Uint64 kWorkingBytesPerSample = 12;
Uint64 sideBySideMemory = 256ULL * 1024 * 1024;
}  // namespace

int OPJSupport::framesSideBySide(Uint64 samplesPerFrame, Uint64 frames) {
  Uint64 n = static_cast<Uint64>(threadCount());
  if (frames < n) n = frames;
  const Uint64 perFrame = samplesPerFrame * kWorkingBytesPerSample;
  if (perFrame > 0 && n > sideBySideMemory / perFrame) n = sideBySideMemory / perFrame;
  return n < 1 ? 1 : static_cast<int>(n);
}

void OPJSupport::setSideBySideMemory(Uint64 bytes) { sideBySideMemory = bytes; }

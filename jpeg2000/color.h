// Colour conversion of decoded JPEG 2000 images: sYCC to RGB, the way
// OpenJPEG's reference decoder does it.
#pragma once

#include <openjpeg.h>

// Replaces the three components of an sYCC image (4:4:4, 4:2:2 or 4:2:0)
// by R, G and B planes at component 0's size and sampling, and marks the
// image sRGB. An image of fewer than three components becomes grey and
// keeps its samples. Any other layout is left as it is, with a line on
// standard error.
void color_sycc_to_rgb(opj_image_t *img);

#!/usr/bin/python3
"""Compares pixscrub's output with its input as a user would:

  corpus_check.py INPUT OUTPUT CROP [OUTPUT CROP]...

Each output is judged against the input with its crop: no value of the
patient at any depth of the output; the same stored representation and
transfer syntax; the same samples inside the rectangle that the crop values
keep (the rest may be blanked). Compressed pixel data
are decoded by gdcmconv --raw, native ones by pydicom. Prints every problem
found, after the output it concerns, and exits 1 when there is one; exits 2
when numpy or pydicom is missing.
"""
import os
import subprocess
import sys
import tempfile

try:
    import numpy
    import pydicom
    from pydicom.tag import Tag
except ImportError as missing:
    print("the check needs Debian's python3-numpy and python3-pydicom (scripts/setup installs them): %s" % missing)
    sys.exit(2)

# Transfer syntaxes whose re-encoding may change samples a little.
LOSSY = {
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.203",
}
NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"}

PATIENT_KEYWORDS = [
    "PatientName", "PatientID", "PatientBirthDate", "OtherPatientIDs", "OtherPatientNames",
    "PatientAddress", "PatientMotherBirthName", "PatientTelephoneNumbers",
]

REPRESENTATION = [
    "SamplesPerPixel", "PhotometricInterpretation", "PlanarConfiguration", "Rows", "Columns",
    "BitsAllocated", "BitsStored", "HighBit", "PixelRepresentation",
    "RescaleIntercept", "RescaleSlope",
]


def read(path):
    return pydicom.dcmread(path, force=True)


def syntax_of(ds):
    meta = getattr(ds, "file_meta", None)
    if meta is not None and "TransferSyntaxUID" in meta:
        return str(meta.TransferSyntaxUID)
    return "1.2.840.10008.1.2" if ds.is_implicit_VR else (
        "1.2.840.10008.1.2.1" if ds.is_little_endian else "1.2.840.10008.1.2.2")


def texts(value):
    if isinstance(value, (list, tuple, pydicom.multival.MultiValue)):
        return [str(v) for v in value]
    return [str(value)]


def patient_values(ds):
    """The patient's identifying values at any depth, as texts."""
    found = set()

    def walk(item):
        for elem in item:
            if elem.VR == "SQ":
                for child in elem.value:
                    walk(child)
            elif elem.keyword in PATIENT_KEYWORDS and elem.value not in (None, ""):
                for text in texts(elem.value):
                    text = text.strip(" \0")
                    if elem.keyword == "PatientBirthDate" and len(text) == 8 and text == text[:3] + "00101":
                        continue  # its own decade form, which the output may carry
                    if len(text) >= 4:
                        found.add(text)
    walk(ds)
    return found


def leaks(ds, values):
    out = []

    def walk(item, path):
        for elem in item:
            if elem.tag == Tag(0x7FE0, 0x0010):
                continue
            where = path + [str(elem.tag)]
            if elem.VR == "SQ":
                for child in elem.value:
                    walk(child, where)
                continue
            if elem.VR in ("OB", "OW", "OF", "OD", "OL", "UN"):
                raw = bytes(elem.value) if elem.value else b""
                for v in values:
                    if v.encode("latin-1", "replace") in raw:
                        out.append("%s holds %r" % ("/".join(where), v))
                continue
            for text in texts(elem.value):
                for v in values:
                    if v in text:
                        out.append("%s holds %r" % ("/".join(where), v))
    walk(ds, [])
    return out


def samples(path, ds, work):
    """The decoded samples, frames first: pydicom's own decoders (native,
    RLE), else those of gdcmconv --raw."""
    try:
        array = ds.pixel_array
    except Exception:
        if syntax_of(ds) in NATIVE:
            raise
        raw = os.path.join(work, os.path.basename(path) + ".raw.dcm")
        subprocess.run(["gdcmconv", "--raw", path, raw], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        ds = read(raw)
        array = ds.pixel_array
    frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
    samples_per_pixel = int(getattr(ds, "SamplesPerPixel", 1))
    if frames == 1:
        array = array[numpy.newaxis, ...]
    if samples_per_pixel == 1:
        array = array[..., numpy.newaxis]
    return array


def frames_of(ds):
    try:
        return max(int(ds.get("NumberOfFrames", 1) or 1), 1)
    except (TypeError, ValueError):
        return 1


def kept(crop, width, height):
    """The rectangle that the crop values keep, as the scrubber computes it."""
    fields = crop.split("|")

    def value(i, size):
        text = fields[i]
        number = float(text.replace("%", "").strip() or 0)
        return number * size * 0.01 if "%" in text else number
    left = int(value(0, width) + 0.5)
    top = int(value(1, height) + 0.5)
    right = int(value(2, width) - left) + left
    bottom = int(value(3, height) - top) + top
    return left, top, min(right, width), min(bottom, height)


def check(source, before, output, crop):
    """The problems of one output, as texts."""
    problems = []
    after = read(output)

    for leak in leaks(after, patient_values(before)):
        problems.append("patient value in the output: " + leak)

    if syntax_of(before) != syntax_of(after):
        problems.append("transfer syntax %s became %s" % (syntax_of(before), syntax_of(after)))
    for keyword in REPRESENTATION:
        a, b = before.get(keyword), after.get(keyword)
        if keyword in ("RescaleIntercept", "RescaleSlope") and a is not None and b is not None:
            same = float(a) == float(b)
        else:
            same = (str(a) if a is not None else None) == (str(b) if b is not None else None)
        if not same:
            problems.append("%s %s became %s" % (keyword, a, b))

    if frames_of(before) != frames_of(after):
        problems.append("%d frames became %d" % (frames_of(before), frames_of(after)))

    # Pixel data without rows and columns describe no image to compare.
    described = "Rows" in before and "Columns" in before
    if described and "PixelData" in before and "PixelData" in after and not problems:
        with tempfile.TemporaryDirectory() as work:
            a = b = None
            try:
                a = samples(source, before, work)
            except Exception as error:  # damaged input: nothing to compare with
                print("note: the input's pixel data do not decode: %s" % error)
            if a is not None:
                try:
                    b = samples(output, after, work)
                except Exception as error:  # a decoder's refusal is a finding
                    problems.append("cannot decode the pixel data: %s" % error)
                    a = None
        if a is not None:
            if a.shape != b.shape:
                problems.append("samples of shape %s became %s" % (a.shape, b.shape))
            else:
                left, top, right, bottom = kept(crop, a.shape[2], a.shape[1])
                x = a[:, top:bottom, left:right, :].astype(numpy.int64)
                y = b[:, top:bottom, left:right, :].astype(numpy.int64)
                difference = numpy.abs(x - y)
                if syntax_of(before) in LOSSY:
                    if difference.size and difference.mean() > 2.0:
                        problems.append("kept samples differ by %.2f on average" % difference.mean())
                elif difference.size and difference.max() != 0:
                    problems.append("%d kept samples differ (by up to %d)" %
                                    (int(numpy.count_nonzero(difference)), int(difference.max())))

    return problems


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        print("usage: corpus_check.py INPUT OUTPUT CROP [OUTPUT CROP]...")
        return 2
    source = sys.argv[1]
    before = read(source)
    found = False
    for output, crop in zip(sys.argv[2::2], sys.argv[3::2]):
        problems = check(source, before, output, crop)
        if problems:
            found = True
            print(output + ":")
            for p in problems:
                print("  " + p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

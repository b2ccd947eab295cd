// The command line of pixscrub: the option set of the toolkit's image
// scaling tool plus the program's own group, parsed and checked with the
// toolkit's console application.

#include "pixscrub/cmdline.h"

#include "dcmtk/config/osconfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <zlib.h>

#include "core/dicom/toolkitlog.h"
#include "dcmtk/dcmdata/cmdlnarg.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/dcmdata/dcvr.h"
#include "dcmtk/ofstd/ofcmdln.h"
#include "dcmtk/ofstd/ofconapp.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/dictload.h"
#include "platform/priority.h"

// The name the console application shows in its header and usage, and the program name that
// prepareCmdLineArgs is given.
#define OFFIS_CONSOLE_APPLICATION "pixscrub"

// Passed to the console application as its header text, and written to the log at debug level once
// parsing is done.
static const char rcsid[] = "$dcmtk: " OFFIS_CONSOLE_APPLICATION " v3.6.1 2014-06-17 $";

// Width of the short-option column in the help listing; the parameter column starts after both
// option columns.
#define SHORTCOL 4
#define LONGCOL 21

// The description of the second --help entry ("-?"): how the gateway calls
// the program.
static const char usageText[] =
    "pixscrub.  This is the logic that will do anonymization cropping on any DICOM .  It handles all of "
    "the decoding issues - so you should be able to call it without any preprocessing of the DICOM \n"
    "  \n"
    "  * pixscrub --anonymize --clip-percent  \"x|y|width|length\" inputFile outputFile \n"
    "     * the --clip-percent should be the exact thing from the anon table.  You don't need to do any "
    "processing of them .   \n"
    "     * inputFile - the location of the input file.   \n"
    "     * outputFile - the location of the output file. \n"
    "     * Return Info \n"
    "         * Command exit(0) if successful.  Any error info will come via stderr\n";

// Everything the program prints to standard error goes to standard output,
// unbuffered, so that the caller reads one stream in the order written.
static void mapStandardErrorOntoOutput() {
  // dup2 returns the target descriptor on success, so any other value means stderr still points
  // where it did. It runs before the command line is parsed, so the toolkit's own usage and error
  // messages already land on stdout.
  if (dup2(fileno(stdout), fileno(stderr)) != fileno(stderr))
    OFLOG_ERROR(pixscrubLogger, "INTERNAL ERROR: cannot map stderr to stdout");
  // Both streams are made unbuffered before anything is written, so the caller sees lines in the
  // order they were written.
  if (setvbuf(stdout, NULL, _IONBF, 0) != 0) OFLOG_ERROR(pixscrubLogger, "INTERNAL ERROR: cannot unbuffer stdout");
  if (setvbuf(stderr, NULL, _IONBF, 0) != 0) OFLOG_ERROR(pixscrubLogger, "INTERNAL ERROR: cannot unbuffer stderr");
}

// Declares every parameter, group and option. The order of the calls is the order of the help
// listing, and every name declared here is what the evaluate functions below look up.
static void defineOptions(OFCommandLine &cmd) {
  cmd.setOptionColumns(LONGCOL, SHORTCOL);
  // Parameter column at 21 + 4 + 4 = 29 characters, past both option columns and a margin.
  cmd.setParamColumn(LONGCOL + SHORTCOL + 4);

  // Two positional parameters, both required: getParam(1) and getParam(2) in evaluateCommandLine
  // read them, and checkParam ends the program if either is absent.
  cmd.addParam("dcmfile-in", "DICOM input filename to be scaled");
  cmd.addParam("dcmfile-out", "DICOM output filename to be written");

  cmd.addGroup("general options:", LONGCOL, SHORTCOL + 2);
  // Exclusive: given with any other option or parameter it still wins, and the console application
  // prints the usage and stops.
  cmd.addOption("--help", "-h", "print this help text and exit", OFCommandLine::AF_Exclusive);
  cmd.addOption("--version", "print version information and exit", OFCommandLine::AF_Exclusive);
  // Adds the toolkit's logging options, among them --log-config, which evaluateCommandLine tests
  // before replacing the toolkit's log.
  OFLog::addOptions(cmd);

  cmd.addGroup("input options:");
  cmd.addSubGroup("input file format:");
  cmd.addOption("--read-file", "+f", "read file format or data set (default)");
  cmd.addOption("--read-file-only", "+fo", "read file format only");
  cmd.addOption("--read-dataset", "-f", "read data set without file meta information");
  cmd.addSubGroup("input transfer syntax:");
  cmd.addOption("--read-xfer-auto", "-t=", "use TS recognition (default)");
  cmd.addOption("--read-xfer-detect", "-td", "ignore TS specified in the file meta header");
  cmd.addOption("--read-xfer-little", "-te", "read with explicit VR little endian TS");
  cmd.addOption("--read-xfer-big", "-tb", "read with explicit VR big endian TS");
  cmd.addOption("--read-xfer-implicit", "-ti", "read with implicit VR little endian TS");

  cmd.addGroup("image processing and encoding options:");
  cmd.addSubGroup("color space conversion options (compressed images only):");
  cmd.addOption("--conv-photometric", "+cp", "convert if YCbCr photometric interpr. (default)");
  cmd.addOption("--conv-lossy", "+cl", "convert YCbCr to RGB if lossy JPEG");
  cmd.addOption("--conv-guess", "+cg", "convert to RGB if YCbCr is guessed by library");
  cmd.addOption("--conv-guess-lossy", "+cgl",
                "convert to RGB if lossy JPEG and YCbCr is\nguessed by the underlying JPEG library");
  cmd.addOption("--conv-always", "+ca", "always convert YCbCr to RGB");
  cmd.addOption("--conv-never", "+cn", "never convert color space");
  cmd.addSubGroup("scaling:");
  cmd.addOption("--recognize-aspect", "+a", "recognize pixel aspect ratio (default)");
  cmd.addOption("--ignore-aspect", "-a", "ignore pixel aspect ratio when scaling");
  // Takes one value, checked later to lie in 1..4. Without this option the interpolation in the
  // settings stays as its default.
  cmd.addOption("--interpolate", "+i", 1, "[n]umber of algorithm: integer",
                "use interpolation when scaling (1..4, def: 1)");
  cmd.addOption("--no-interpolation", "-i", "no interpolation when scaling");
  cmd.addOption("--no-scaling", "-S", "no scaling, ignore pixel aspect ratio (default)");
  cmd.addOption("--scale-x-factor", "+Sxf", 1, "[f]actor: float", "scale x axis by factor, auto-compute y axis");
  cmd.addOption("--scale-y-factor", "+Syf", 1, "[f]actor: float", "scale y axis by factor, auto-compute x axis");
  cmd.addOption("--scale-x-size", "+Sxv", 1, "[n]umber: integer", "scale x axis to n pixels, auto-compute y axis");
  cmd.addOption("--scale-y-size", "+Syv", 1, "[n]umber: integer", "scale y axis to n pixels, auto-compute x axis");
  cmd.addSubGroup("other transformations:");
  // Four values in the order left, top, width, height, read one by one with getValue when the
  // option is found.
  cmd.addOption("--clip-region", "+C", 4, "[l]eft [t]op [w]idth [h]eight: integer",
                "clip rectangular image region (l, t, w, h)");
  cmd.addSubGroup("SOP Instance UID:");
  cmd.addOption("--uid-always", "+ua", "always assign new SOP Instance UID (default)");
  cmd.addOption("--uid-never", "+un", "never assign new SOP Instance UID");

  cmd.addGroup("output options:");
  cmd.addSubGroup("output file format:");
  cmd.addOption("--write-file", "+F", "write file format (default)");
  cmd.addOption("--write-dataset", "-F", "write data set without file meta information");
  cmd.addSubGroup("output transfer syntax:");
  cmd.addOption("--write-xfer-same", "+t=", "write with same TS as input (default)");
  cmd.addOption("--write-xfer-little", "+te", "write with explicit VR little endian TS");
  cmd.addOption("--write-xfer-big", "+tb", "write with explicit VR big endian TS");
  cmd.addOption("--write-xfer-implicit", "+ti", "write with implicit VR little endian TS");
  cmd.addSubGroup("post-1993 value representations:");
  cmd.addOption("--enable-new-vr", "+u", "enable support for new VRs (UN/UT) (default)");
  cmd.addOption("--disable-new-vr", "-u", "disable support for new VRs, convert to OB");
  cmd.addSubGroup("group length encoding:");
  cmd.addOption("--group-length-recalc", "+g=", "recalculate group lengths if present (default)");
  cmd.addOption("--group-length-create", "+g", "always write with group length elements");
  cmd.addOption("--group-length-remove", "-g", "always write without group length elements");
  cmd.addSubGroup("length encoding in sequences and items:");
  cmd.addOption("--length-explicit", "+e", "write with explicit lengths (default)");
  cmd.addOption("--length-undefined", "-e", "write with undefined lengths");
  cmd.addSubGroup("data set trailing padding (not with --write-dataset):");
  cmd.addOption("--padding-retain", "-p=", "do not change padding\n(default if not --write-dataset)");
  cmd.addOption("--padding-off", "-p", "no padding (implicit if --write-dataset)");
  cmd.addOption("--padding-create", "+p", 2, "[f]ile-pad [i]tem-pad: integer",
                "align file on multiple of f bytes\nand items on multiple of i bytes");

  // The program's own options, evaluated in evaluateOwnOptions and evaluateCommandLine rather than
  // in option blocks, so their order on the command line does not matter.
  cmd.addGroup("zorvik options:");
  cmd.addOption("--dict-path", "-dp", 1, "[p]ath: string", "complete path (including file name) for dicom.dic");
  // The value is a single string. Only its count of '|' separators is checked here; the numbers
  // inside are left as given.
  cmd.addOption("--clip-percent", "+CP", 1, "[P]ipe delimited region definition: string",
                "clip image region x1|y1|x2|y2");
  cmd.addOption("--anonymize", "+an", "anonymize DICOM fully");
  cmd.addOption("--skyvar", "+sk", "anonymize in the skyvar");
  cmd.addOption("--high-priority", "+hp", "run without low priority");
  cmd.addOption("--process-dir", "-pr", 1, "[p]ath: string", "where to find the processes needed (dcmdump, dump2dcm)");
  cmd.addOption("--strict-anon", "+sa", "Strict anonymization");
  cmd.addOption("--non-strict-anon", "+na", "Non-Strict anonymization");
  // The pseudonym text is stored as given; anonymizeDataset accepts it empty or absent.
  cmd.addOption("--pseud", "-ps", 1, "[f]fileName; string", "name as id_site_sequence_other.dcm");
  cmd.addOption("--last-region", "+lr", 1, "height of region at end of page to anonymize",
                "height in pixels or as a percent");
  cmd.addOption("--bg-color", "+bg", "Use blackground color (pixel 0) to anonymize");
  // Not exclusive: "-?" only places the usage text in the listing.
  cmd.addOption("--help", "-?", usageText);
}

// Called instead of the normal run when --version is the exclusive option; the zlib version is the
// one reported by the library linked at run time.
static void printVersion(OFConsoleApplication &app) {
  app.printHeader(OFTrue /* host information */);
  COUT << OFendl << "External libraries used:" << OFendl;
  COUT << "- ZLIB, Version " << zlibVersion() << OFendl;
  COUT << "- " << "IJG, Version 6b  27-Mar-1998 (modified)" << OFendl;
}

// The program's own group; each option on its own.
static void evaluateOwnOptions(OFCommandLine &cmd, OFConsoleApplication &app, ScrubSettings &settings) {
  // --anonymize alone turns de-identification on in strict mode with no model mark, because the
  // else branch below sets strict.
  settings.deidentify = cmd.findOption("--anonymize");
  // --skyvar implies de-identification in non-strict mode with the model mark, whether or not
  // --anonymize was given.
  if (cmd.findOption("--skyvar")) {
    // Background mode: the outside tools this run starts inherit the
    // lowered priorities.
    if (!cmd.findOption("--high-priority")) platform::enterBackgroundMode();
    settings.deidentify = true;
    settings.strict = false;
    settings.modelMark = true;
  } else {
    settings.strict = true;
    settings.modelMark = false;
  }
  // Tested after --skyvar, so --skyvar --strict-anon gives strict mode and keeps the model mark.
  if (cmd.findOption("--strict-anon")) {
    settings.deidentify = true;
    settings.strict = true;
  }
  // Tested last: given together with --strict-anon, non-strict wins whatever their order on the
  // command line.
  if (cmd.findOption("--non-strict-anon")) {
    settings.deidentify = true;
    settings.strict = false;
  }
  // One pointer serves both value options; each settings field takes its value before the next
  // getValue overwrites the pointer.
  const char *value = NULL;
  if (cmd.findOption("--last-region")) {
    app.checkValue(cmd.getValue(value));
    settings.lastRegion = value;
  }
  if (cmd.findOption("--pseud")) {
    app.checkValue(cmd.getValue(value));
    settings.pseudonym = value;
  }
  // Only the flag is stored; which pixel value serves as background is decided where the pixels
  // are processed.
  settings.backgroundColour = cmd.findOption("--bg-color");
}

// The toolkit's options from the input file format to the scaling; each
// block keeps only the last of its options on the command line.
static void evaluateInputAndScaling(OFCommandLine &cmd, OFConsoleApplication &app, ScrubSettings &settings) {
  // Must come before the transfer syntax block: the dependence checks there read settings.readMode
  // as this block set it.
  cmd.beginOptionBlock();
  if (cmd.findOption("--read-file")) settings.readMode = ERM_autoDetect;
  if (cmd.findOption("--read-file-only")) settings.readMode = ERM_fileOnly;
  if (cmd.findOption("--read-dataset")) settings.readMode = ERM_dataset;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--read-xfer-auto")) settings.inputXfer = EXS_Unknown;
  if (cmd.findOption("--read-xfer-detect")) dcmAutoDetectDatasetXfer.set(OFTrue);
  // The transfer syntax of a data set is always detected, whatever the
  // meta header says.
  dcmAutoDetectDatasetXfer.set(OFTrue);
  if (cmd.findOption("--read-xfer-little")) {
    // Ends the program unless --read-dataset was chosen, since an explicit input transfer syntax
    // applies only to a data set without meta information.
    app.checkDependence("--read-xfer-little", "--read-dataset", settings.readMode == ERM_dataset);
    settings.inputXfer = EXS_LittleEndianExplicit;
  }
  if (cmd.findOption("--read-xfer-big")) {
    app.checkDependence("--read-xfer-big", "--read-dataset", settings.readMode == ERM_dataset);
    settings.inputXfer = EXS_BigEndianExplicit;
  }
  if (cmd.findOption("--read-xfer-implicit")) {
    app.checkDependence("--read-xfer-implicit", "--read-dataset", settings.readMode == ERM_dataset);
    settings.inputXfer = EXS_LittleEndianImplicit;
  }
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--conv-photometric")) settings.colorConversion = EDC_photometricInterpretation;
  if (cmd.findOption("--conv-lossy")) settings.colorConversion = EDC_lossyOnly;
  if (cmd.findOption("--conv-guess")) settings.colorConversion = EDC_guess;
  if (cmd.findOption("--conv-guess-lossy")) settings.colorConversion = EDC_guessLossyOnly;
  if (cmd.findOption("--conv-always")) settings.colorConversion = EDC_always;
  if (cmd.findOption("--conv-never")) settings.colorConversion = EDC_never;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--recognize-aspect")) settings.useAspectRatio = true;
  if (cmd.findOption("--ignore-aspect")) settings.useAspectRatio = false;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--interpolate")) {
    OFCmdUnsignedInt algorithm = 0;
    // Rejects values outside 1..4; for example 5 ends the program through checkValue before
    // interpolation is set.
    app.checkValue(cmd.getValueAndCheckMinMax(algorithm, 1, 4));
    settings.interpolation = OFstatic_cast(unsigned, algorithm);
  }
  // 0 stands for no interpolation, beside the algorithms 1..4 that --interpolate allows.
  if (cmd.findOption("--no-interpolation")) settings.interpolation = 0;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--no-scaling")) settings.scalingType = SCALE_NONE;
  if (cmd.findOption("--scale-x-factor")) {
    settings.scalingType = SCALE_X_FACTOR;
    // OFFalse makes the minimum exclusive: the factor must be above 0.0, so 0 is refused and 0.5
    // halves the axis.
    app.checkValue(cmd.getValueAndCheckMin(settings.scaleFactor, 0.0, OFFalse));
  }
  if (cmd.findOption("--scale-y-factor")) {
    settings.scalingType = SCALE_Y_FACTOR;
    app.checkValue(cmd.getValueAndCheckMin(settings.scaleFactor, 0.0, OFFalse));
  }
  if (cmd.findOption("--scale-x-size")) {
    settings.scalingType = SCALE_X_SIZE;
    // A target size must be at least one pixel; the other axis is computed from it.
    app.checkValue(cmd.getValueAndCheckMin(settings.scaleSize, 1));
  }
  if (cmd.findOption("--scale-y-size")) {
    settings.scalingType = SCALE_Y_SIZE;
    app.checkValue(cmd.getValueAndCheckMin(settings.scaleSize, 1));
  }
  cmd.endOptionBlock();
}

// The blocks after the clip options, from the SOP Instance UID to the
// padding.
static void evaluateOutput(OFCommandLine &cmd, OFConsoleApplication &app, ScrubSettings &settings) {
  cmd.beginOptionBlock();
  // --uid-always and --uid-never share a block, so only the last one on the command line sets the
  // flag.
  if (cmd.findOption("--uid-always")) settings.newSopInstanceUid = true;
  if (cmd.findOption("--uid-never")) settings.newSopInstanceUid = false;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--write-file")) settings.writeMode = EWM_fileformat;
  if (cmd.findOption("--write-dataset")) settings.writeMode = EWM_dataset;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  if (cmd.findOption("--write-xfer-same")) settings.outputXfer = EXS_Unknown;
  if (cmd.findOption("--write-xfer-little")) settings.outputXfer = EXS_LittleEndianExplicit;
  if (cmd.findOption("--write-xfer-big")) settings.outputXfer = EXS_BigEndianExplicit;
  if (cmd.findOption("--write-xfer-implicit")) settings.outputXfer = EXS_LittleEndianImplicit;
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  // Turns all four VR generation switches of the toolkit on or off together; as globals they
  // affect every later encoding in the process.
  if (cmd.findOption("--enable-new-vr")) {
    dcmEnableUnknownVRGeneration.set(OFTrue);
    dcmEnableUnlimitedTextVRGeneration.set(OFTrue);
    dcmEnableOtherFloatVRGeneration.set(OFTrue);
    dcmEnableOtherDoubleVRGeneration.set(OFTrue);
  }
  if (cmd.findOption("--disable-new-vr")) {
    dcmEnableUnknownVRGeneration.set(OFFalse);
    dcmEnableUnlimitedTextVRGeneration.set(OFFalse);
    dcmEnableOtherFloatVRGeneration.set(OFFalse);
    dcmEnableOtherDoubleVRGeneration.set(OFFalse);
  }
  cmd.endOptionBlock();

  // The output file is rebuilt by dump2dcm, not by the toolkit's writer:
  // the encoding options are accepted and checked, nothing more.
  cmd.beginOptionBlock();
  // Each option is still looked up inside its block, so the block still checks the options it
  // holds, though nothing is stored.
  cmd.findOption("--group-length-recalc");
  cmd.findOption("--group-length-create");
  cmd.findOption("--group-length-remove");
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  cmd.findOption("--length-explicit");
  cmd.findOption("--length-undefined");
  cmd.endOptionBlock();

  cmd.beginOptionBlock();
  // Uses writeMode from the block above: --padding-retain with --write-dataset ends the program.
  if (cmd.findOption("--padding-retain"))
    app.checkConflict("--padding-retain", "--write-dataset", settings.writeMode == EWM_dataset);
  cmd.findOption("--padding-off");
  if (cmd.findOption("--padding-create")) {
    app.checkConflict("--padding-create", "--write-dataset", settings.writeMode == EWM_dataset);
    // Two values in order, file padding then item padding, neither below 0.
    app.checkValue(cmd.getValueAndCheckMin(settings.filePad, 0));
    app.checkValue(cmd.getValueAndCheckMin(settings.itemPad, 0));
  }
  cmd.endOptionBlock();
}

// Fills settings from argv. Returns 1 when the run must stop with an error, 0 after printing the
// version, and -1 when parsing succeeded and the program should go on. The usage and most checks
// end the program inside the console application instead.
int evaluateCommandLine(int argc, char *argv[], ScrubSettings &settings) {
  OFConsoleApplication app(OFFIS_CONSOLE_APPLICATION, "Scale DICOM images", rcsid);
  OFCommandLine cmd;

  prepareCmdLineArgs(argc, argv, OFFIS_CONSOLE_APPLICATION);
  // Runs before parsing, so that the console application's messages follow the redirection too.
  mapStandardErrorOntoOutput();

  defineOptions(cmd);

  // Usage, parse errors, value tests, dependencies and conflicts end the
  // program inside the console application (0 after the usage, else 1).
  if (!app.parseCommandLine(cmd, argc, argv)) return 1;

  // Handled before the parameters are read, so --version needs no file names.
  if (cmd.hasExclusiveOption() && cmd.findOption("--version")) {
    printVersion(app);
    return 0;
  }

  const char *param = NULL;
  // Parameters are numbered from 1; the same pointer is reused, and the settings field takes each
  // value before the next call.
  app.checkParam(cmd.getParam(1, param));
  settings.inputFile = param;
  app.checkParam(cmd.getParam(2, param));
  settings.outputFile = param;

  // Logging is configured before the evaluate functions run, so the level chosen here (error by
  // default) already applies to their messages and to the fatal clip message below.
  OFLog::configureFromCommandLine(cmd, app, OFLogger::ERROR_LOG_LEVEL);
  // The toolkit's messages may quote values of the file, and what pixscrub
  // prints may reach the cloud; a logging set up from a file is the
  // administrator's own.
  if (!cmd.findOption("--log-config")) installValueFreeToolkitLog(pixscrubLogger.getName().c_str());

  // Own options first, which may lower the process priority before any other work. The input and
  // scaling blocks follow, and the output blocks come after the clip options.
  evaluateOwnOptions(cmd, app, settings);
  evaluateInputAndScaling(cmd, app, settings);

  if (cmd.findOption("--clip-percent")) {
    const char *crop = NULL;
    app.checkValue(cmd.getValue(crop));
    settings.cropValues = crop;
    // Counts separators: "10|20|30|40" has 3 and passes; "10|20|30" has 2 and is rejected. More
    // than 3 are accepted here.
    size_t bars = 0;
    for (const char *c = crop; *c; ++c)
      if (*c == '|') ++bars;
    if (bars < 3) {
      OFLOG_FATAL(pixscrubLogger, "Format of --clip-percent incorrect (x1|y1|x2|y2)\n");
      return 1;
    }
  }

  // clipGiven records that the four clip values were set from the command line.
  if (cmd.findOption("--clip-region")) {
    app.checkValue(cmd.getValue(settings.clipLeft));
    app.checkValue(cmd.getValue(settings.clipTop));
    app.checkValue(cmd.getValue(settings.clipWidth));
    app.checkValue(cmd.getValue(settings.clipHeight));
    settings.clipGiven = true;
  }

  // Needs no values from the clip options; the padding conflict inside it depends only on the
  // write mode block it evaluates first.
  evaluateOutput(cmd, app, settings);

  OFLOG_DEBUG(pixscrubLogger, rcsid << OFendl);

  if (cmd.findOption("--process-dir")) {
    const char *dir = NULL;
    app.checkValue(cmd.getValue(dir));
    settings.processDir = dir;
    // A missing directory stops the run here instead of failing later, when the outside tools are
    // started from it. The message goes to stderr, which now writes to stdout.
    if (!OFStandard::dirExists(settings.processDir)) {
      fprintf(stderr, "Process Directory %s does not exist\n", settings.processDir.c_str());
      return 1;
    }
  }

  if (cmd.findOption("--dict-path")) {
    const char *path = NULL;
    app.checkValue(cmd.getValue(path));
    dictionaryPath = path;
    // The last argument 1 replaces any value the variable already had, so the named file takes the
    // place of the environment's dictionary.
    setenv(DCM_DICT_ENVIRONMENT_VARIABLE, dictionaryPath.c_str(), 1);
    // The toolkit builds its dictionary on first use, and nothing before
    // this step uses it (the command line, the logger and the transfer
    // syntax names need none): it is built here, once, from the file just
    // named. Reading the dictionary is the largest part of a small file's
    // run: a plain file goes through the quicker reader, any other through
    // the toolkit's own loader in the test below.
    preloadDictionary(dictionaryPath.c_str());
  }

  // Only a warning: the run goes on without a dictionary, and tags the dictionary would name are
  // read without their names and VRs.
  if (!dcmDataDict.isDictionaryLoaded())
    OFLOG_WARN(pixscrubLogger, "no data dictionary loaded, check environment variable: "
                                   << DCM_DICT_ENVIRONMENT_VARIABLE);

  // Neither 0 nor 1, so the caller can tell a completed parse from the two ways of stopping.
  return -1;
}

/*
 * Decides whether a settings change can be applied to a running path. It overwrites the
 * live-changeable fields of a copy of the old settings with the new values, then compares the
 * result with the new settings as a whole. A difference that survives lies in a field not copied
 * here, and means the path must be re-created.
 */
#include "internal/core/path_conf.hpp"

namespace velm::core {

bool PathConfCanBeUpdated(const conf::Path& prev, const conf::Path& next) {
  conf::Path c = prev;

  c.Regexp = next.Regexp;
  c.Name = next.Name;
  c.Label = next.Label;

  c.Forward = next.Forward;

  c.Record = next.Record;
  c.RecordPath = next.RecordPath;
  c.RecordFormat = next.RecordFormat;
  c.RecordPartDuration = next.RecordPartDuration;
  c.RecordMaxPartSize = next.RecordMaxPartSize;
  c.RecordSegmentDuration = next.RecordSegmentDuration;
  c.RecordDeleteAfter = next.RecordDeleteAfter;

  // The running path changes its offline content itself: its feed and
  // readers stay.
  c.AlwaysAvailable = next.AlwaysAvailable;
  c.AlwaysAvailableTracks = next.AlwaysAvailableTracks;
  c.AlwaysAvailableFile = next.AlwaysAvailableFile;
  c.AlwaysAvailableRecorded = next.AlwaysAvailableRecorded;

  c.NDI = next.NDI;
  c.NDIFormat = next.NDIFormat;
  c.NDIOfflineHold = next.NDIOfflineHold;
  c.NDIAudioDelay = next.NDIAudioDelay;
  c.NDIBackup = next.NDIBackup;
  c.NDISlate = next.NDISlate;
  c.NDISlateOn = next.NDISlateOn;
  c.NDISlateTitle = next.NDISlateTitle;
  c.NDISlateText = next.NDISlateText;

  c.RPICameraBrightness = next.RPICameraBrightness;
  c.RPICameraContrast = next.RPICameraContrast;
  c.RPICameraSaturation = next.RPICameraSaturation;
  c.RPICameraSharpness = next.RPICameraSharpness;
  c.RPICameraExposure = next.RPICameraExposure;
  c.RPICameraFlickerPeriod = next.RPICameraFlickerPeriod;
  c.RPICameraAWB = next.RPICameraAWB;
  c.RPICameraAWBGains = next.RPICameraAWBGains;
  c.RPICameraDenoise = next.RPICameraDenoise;
  c.RPICameraShutter = next.RPICameraShutter;
  c.RPICameraMetering = next.RPICameraMetering;
  c.RPICameraGain = next.RPICameraGain;
  c.RPICameraEV = next.RPICameraEV;
  c.RPICameraFPS = next.RPICameraFPS;
  c.RPICameraTextOverlayEnable = next.RPICameraTextOverlayEnable;
  c.RPICameraTextOverlay = next.RPICameraTextOverlay;
  c.RPICameraIDRPeriod = next.RPICameraIDRPeriod;
  c.RPICameraBitrate = next.RPICameraBitrate;

  // If just Record differs, the copy above removes the difference and the result is true; if the
  // source differs too, it is still in c and the result is false. A setting that is compared but
  // not copied thus counts as needing a new path.
  return c == next;
}

}  // namespace velm::core

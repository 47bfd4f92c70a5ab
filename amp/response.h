// Small-signal frequency response of the amplifier for the editor's plot:
// the preamp linearised at the operating point its runner last stepped
// (device Jacobians), the power amps as their analog gain, the speaker as the
// analog magnitude of its model.
#pragma once

#include <complex>
#include <vector>

#include "core.h"
#include "parts.h"

namespace zv {

// Points of a response curve: 20 Hz .. 20 kHz, logarithmically spaced.
inline constexpr int kCurvePoints = 120;

// Speaker magnitude at 1 kHz, speakerGain(2 pi 1000): the reference factor.
inline constexpr double kSpeaker1k = 0.9479718915774841;

// Analog gain of the non-inverting power-amp stage at w rad/s:
// (Z + jw t1) / (1 + jw t2) from Rf, Rg, Rs, C = parts[92..95].
std::complex<double> paGain(const Parts& parts, double w);

// Analog magnitude at w rad/s of the speaker model: vented-box high-pass
// (driver 34.2 Hz, box 50 Hz), voice-coil low-pass, 4 kHz low-pass.
double speakerGain(double w);

// Fills out with exactly kCurvePoints values in dB relative to the response
// at 1 kHz of the same setting; out[0] is 20 Hz, out[119] is 20 kHz.
// Applies setting to core (the core keeps it) and never steps the circuit:
// the devices enter with the Jacobians left in core.runner.jac. directOut
// measures the direct out (speaker is then ignored); otherwise the sum of
// the two power-amp inputs times the power-amp gain, times the speaker when
// speaker is set. Magnitudes of 0 or NaN give -240 dB.
// Main thread (the editor's plot core); allocates.
void responseCurve(Core& core, bool directOut, bool speaker, const Setting& setting,
                   std::vector<double>& out);
// The same curve by one dk::acResponse call per tap and frequency: the
// reference that responseCurve (one dk::acResponses call per frequency)
// matches bit for bit.
void responseCurvePlain(Core& core, bool directOut, bool speaker, const Setting& setting,
                        std::vector<double>& out);

}  // namespace zv

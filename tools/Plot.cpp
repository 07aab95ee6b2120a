// SPDX-License-Identifier: Apache-2.0
// qvtool plot: draws the aiming points of a recording in millimetres over the target, the trace coloured by
// time, the hold before each shot drawn stronger and every shot marked, numbered and scored, into a PNG
// or SVG file; writes the shot table as JSON, and a one-page session report (plot and shot table) as PDF
// or SVG.
//
// The recording is read in its raw form as qvtool decode reads it; its points are in millimetres at
// the working distance the plot is told (--distance, a shooting event's, else the recording's: the
// sensor's calibrated distance), around the aiming centre it is told (--center, else the recording's: the
// sensor's optical centre). What the recording does not carry is assumed, and said to be. x grows to the
// right, y upwards. Time is the sensor's time stamp of each packet (milliseconds), counted from the first
// point.
#include <CLI/CLI.hpp>
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Aiming.h"
#include "Commands.h"
#include "Decode.h"
#include "Score.h"

namespace qv::tool {
namespace {

constexpr int kMinSize = 200;
constexpr int kMaxSize = 4096;
constexpr int kDefaultSize = 800;
/// The session report's page: A4 portrait, in points.
constexpr double kReportWidth = 595.28;
constexpr double kReportHeight = 841.89;
/// Sensor time stamps advance in milliseconds; a step back (the timer restarted) counts as no time.
constexpr double kTimerTicksPerSecond = 1000.0;

struct TPlotOptions {
    std::string File;
    std::string Output;
    std::string Format;  ///< "png", "svg", or empty: from the output's extension
    double From = 0;
    double To = 0;
    int Shot = 0;
    double Before = 2.0;
    double After = 0.0;
    int Size = kDefaultSize;
    int Event = 0;
    double Distance = 0;  ///< metres; 0: the event's, else the recording's
    double Black = 0;     ///< diameter of a plain round aiming mark, mm
    double Radius = 0;    ///< half the width of the view, mm; 0: as far as the trace reaches
    std::string Center;   ///< "X,Y": the aiming centre in chip pixels; empty: the recording's
    double Hold = 1.0;    ///< seconds before each shot drawn stronger; 0: none
    std::string Report;     ///< the session report to write (FILE.pdf or FILE.svg); empty: none
    std::string ShotsJson;  ///< the shot table to write as JSON ("-": standard output); empty: none
};

/// One aiming point of the recording.
struct TSample {
    double T = 0;  ///< seconds from the first point
    double X = 0;  ///< millimetres; meaningful only when Found
    double Y = 0;
    bool Found = false;
};

/// A shot: the first packet of a run of packets that report a detected shock.
struct TShot {
    int Number = 0;
    double T = 0;
    double X = 0;  ///< where the aim was: the shot's own point, else the last one found before it
    double Y = 0;
    bool Placed = false;
    std::optional<TScore> Score;  ///< placed on a face whose rings are known
};

/// What the replay of a recording gave.
struct TTrace {
    std::vector<TSample> Samples;
    std::vector<TShot> Shots;
    size_t Packets = 0;
    size_t Found = 0;
};

/// Collects the points and shots of the sensor's events.
class TCollector {
public:
    explicit TCollector(TTrace& trace) : fTrace(trace) {}

    void Packet(const qv::raw_packet& p) {
        ++fTrace.Packets;
        fShock = p.piezo_state == 4;
    }

    void Point(const qv::raw_point& q) {
        if (fFirst) {
            fFirst = false;
        } else {
            const uint32_t step = q.counter - fLastCounter;
            if (step < 0x80000000u) fTicks += step;
        }
        fLastCounter = q.counter;
        TSample s;
        s.T = static_cast<double>(fTicks) / kTimerTicksPerSecond;
        s.Found = std::isfinite(q.x_mm) && std::isfinite(q.y_mm);
        if (s.Found) {
            s.X = q.x_mm;
            s.Y = q.y_mm;
            fLast = s;
            fHaveLast = true;
            ++fTrace.Found;
        }
        fTrace.Samples.push_back(s);
        if (fShock && !fInShock) {
            TShot shot;
            shot.Number = static_cast<int>(fTrace.Shots.size()) + 1;
            shot.T = s.T;
            if (fHaveLast) {
                shot.X = fLast.X;
                shot.Y = fLast.Y;
                shot.Placed = true;
            }
            fTrace.Shots.push_back(shot);
        }
        fInShock = fShock;
        fShock = false;
    }

private:
    TTrace& fTrace;
    bool fFirst = true;
    uint32_t fLastCounter = 0;
    uint64_t fTicks = 0;
    bool fShock = false;
    bool fInShock = false;
    TSample fLast;  ///< the last point found; meaningful when fHaveLast
    bool fHaveLast = false;
};

struct TRgb {
    double R, G, B;
};

/// The colour of time u in [0, 1]: blue, cyan, green, amber, red; bright enough on white paper and on a
/// black aiming mark alike.
TRgb Ramp(double u) {
    static constexpr TRgb kStops[] = {{0.15, 0.35, 1.0}, {0.0, 0.75, 0.9}, {0.2, 0.75, 0.15}, {1.0, 0.7, 0.0},
                                      {0.9, 0.1, 0.1}};
    constexpr int kLast = static_cast<int>(std::size(kStops)) - 1;
    u = std::clamp(std::isfinite(u) ? u : 0.0, 0.0, 1.0) * kLast;
    const int i = std::min(static_cast<int>(u), kLast - 1);
    const double f = u - i;
    const TRgb& a = kStops[i];
    const TRgb& b = kStops[i + 1];
    return {a.R + (b.R - a.R) * f, a.G + (b.G - a.G) * f, a.B + (b.B - a.B) * f};
}

/// Colour levels of the trace: consecutive segments of one level are drawn as one path.
constexpr int kRampLevels = 64;
/// The trace of the hold before a shot is this many times as wide as the rest.
constexpr double kHoldWidth = 2.2;

/// A round number of millimetres between grid lines: about five to ten lines across the view's radius.
double GridStep(double radius) {
    const double raw = radius / 5.0;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw) return m * decade;
    return 10.0 * decade;
}

std::string Number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

/// Millimetre text of a grid step: no trailing zeros.
std::string Millimetres(double value) {
    std::string text = Number(value, value >= 1 ? 0 : 3);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " mm";
}

/// The drawing: what to draw and where the view lies.
struct TScene {
    const TTrace* Trace = nullptr;
    size_t First = 0;  ///< samples [First, Last) are in the window
    size_t Last = 0;
    double From = 0;   ///< times of the colour ramp's ends
    double To = 0;
    TFace Face;
    double Radius = 1;    ///< half the width of the view, mm
    std::string Caption;  ///< scale and source, under the plot
    int Size = kDefaultSize;
    double Hold = 0;       ///< seconds before each shot whose trace is drawn stronger
    std::vector<const TShot*> Shots;  ///< the shots of the window
    std::optional<TGroup> Group;      ///< of the placed shots of the window; none without one
    std::string Summary;   ///< the group and its score in words, under the caption
};

/// A shot's value as a score card shows it: tenths where the face uses them.
std::string ScoreText(const TFace& face, const TScore& score) {
    return face.Decimal ? Number(score.Decimal, 1) : std::to_string(score.Ring);
}

class TPainter {
public:
    TPainter(cairo_t* cr, const TScene& scene) : fCr(cr), fScene(scene) {
        const double size = scene.Size;
        fMargin = std::max(8.0, std::round(size * 0.03));
        fLegend = std::max(44.0, std::round(size * 0.1));
        fSide = size - 2 * fMargin - fLegend;
        fLeft = std::round((size - fSide) / 2);
        fTop = fMargin;
        fScale = fSide / (2 * scene.Radius);
        fFont = std::max(9.0, size / 60.0);
        fLine = std::max(1.5, size / 400.0);
    }

    void Paint() {
        cairo_set_source_rgb(fCr, 1, 1, 1);
        cairo_paint(fCr);
        cairo_save(fCr);
        cairo_rectangle(fCr, fLeft, fTop, fSide, fSide);
        cairo_clip(fCr);
        Grid();
        Face();
        Axes();
        Trace();
        Shots();
        cairo_restore(fCr);
        cairo_rectangle(fCr, fLeft + 0.5, fTop + 0.5, fSide - 1, fSide - 1);
        cairo_set_source_rgb(fCr, 0.45, 0.45, 0.45);
        cairo_set_line_width(fCr, 1);
        cairo_stroke(fCr);
        Legend();
    }

private:
    double PX(double x) const { return fLeft + fSide / 2 + x * fScale; }
    double PY(double y) const { return fTop + fSide / 2 - y * fScale; }

    void Grid() {
        const double step = GridStep(fScene.Radius);
        const int n = static_cast<int>(std::ceil(fScene.Radius / step));
        cairo_set_source_rgb(fCr, 0.87, 0.87, 0.87);
        cairo_set_line_width(fCr, 1);
        for (int i = -n; i <= n; ++i) {
            const double x = std::round(PX(i * step)) + 0.5;
            const double y = std::round(PY(i * step)) + 0.5;
            cairo_move_to(fCr, x, fTop);
            cairo_line_to(fCr, x, fTop + fSide);
            cairo_move_to(fCr, fLeft, y);
            cairo_line_to(fCr, fLeft + fSide, y);
        }
        cairo_stroke(fCr);
    }

    void Circle(double diameter) { cairo_arc(fCr, PX(0), PY(0), diameter / 2 * fScale, 0, 2 * M_PI); }

    void Face() {
        const TFace& face = fScene.Face;
        cairo_set_line_width(fCr, 1);
        if (face.Kind == TFace::TKind::Round) {
            Circle(face.Diameter);
            cairo_set_source_rgb(fCr, 0.05, 0.05, 0.05);
            cairo_fill(fCr);
            if (face.Ring10 <= 0) return;
            for (int ring = 1; ring <= 10; ++ring) {
                const double d = face.Ring10 + (10 - ring) * face.RingStep;
                const double grey = d <= face.Diameter + 1e-6 ? 0.9 : 0.15;
                Circle(d);
                cairo_set_source_rgb(fCr, grey, grey, grey);
                cairo_stroke(fCr);
            }
        } else if (face.Kind == TFace::TKind::Archery) {
            // Ten zones of a tenth of the radius each, in pairs: white, black, blue, red, gold; tinted so
            // that the trace stays readable on them.
            static constexpr TRgb kZones[] = {{0.97, 0.97, 0.97}, {0.3, 0.3, 0.3},   {0.55, 0.75, 0.95},
                                              {0.95, 0.6, 0.6},   {0.98, 0.92, 0.55}};
            for (int zone = 0; zone < 10; ++zone) {
                const double d = face.Diameter * (10 - zone) / 10.0;
                const TRgb& c = kZones[zone / 2];
                Circle(d);
                cairo_set_source_rgb(fCr, c.R, c.G, c.B);
                cairo_fill_preserve(fCr);
                cairo_set_source_rgb(fCr, 0.5, 0.5, 0.5);
                cairo_stroke(fCr);
            }
        }
    }

    void Axes() {
        cairo_set_source_rgb(fCr, 0.6, 0.6, 0.6);
        cairo_set_line_width(fCr, 1);
        const double x = std::round(PX(0)) + 0.5;
        const double y = std::round(PY(0)) + 0.5;
        cairo_move_to(fCr, x, fTop);
        cairo_line_to(fCr, x, fTop + fSide);
        cairo_move_to(fCr, fLeft, y);
        cairo_line_to(fCr, fLeft + fSide, y);
        cairo_stroke(fCr);
    }

    /// Whether the aim at time t was in the hold before a shot of the window.
    bool Held(double t) const {
        if (fScene.Hold <= 0) return false;
        for (const TShot* shot : fScene.Shots)
            if (t <= shot->T && t > shot->T - fScene.Hold) return true;
        return false;
    }

    int Level(double t) const {
        const double span = fScene.To - fScene.From;
        const double u = span > 0 ? (t - fScene.From) / span : 0.0;
        return std::clamp(static_cast<int>(u * kRampLevels), 0, kRampLevels - 1);
    }

    void SetLevel(int level) {
        const TRgb c = Ramp((level + 0.5) / kRampLevels);
        cairo_set_source_rgb(fCr, c.R, c.G, c.B);
    }

    void Trace() {
        const std::vector<TSample>& s = fScene.Trace->Samples;
        cairo_set_line_width(fCr, fLine);
        cairo_set_line_cap(fCr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(fCr, CAIRO_LINE_JOIN_ROUND);
        int level = -1;                          // the colour of the path being built; -1: none
        bool held = false;                       // the path being built is part of a hold
        size_t end = std::numeric_limits<size_t>::max();  // the sample the path ends at
        const auto flush = [&] {
            if (level >= 0) {
                SetLevel(level);
                cairo_set_line_width(fCr, held ? fLine * kHoldWidth : fLine);
                cairo_stroke(fCr);
            }
            level = -1;
            end = std::numeric_limits<size_t>::max();
        };
        for (size_t i = fScene.First; i < fScene.Last; ++i) {
            if (!s[i].Found) continue;
            const bool joined = i > fScene.First && s[i - 1].Found;
            if (!joined) {
                if (i + 1 >= fScene.Last || !s[i + 1].Found) {  // a point between gaps: a dot
                    flush();
                    SetLevel(Level(s[i].T));
                    cairo_arc(fCr, PX(s[i].X), PY(s[i].Y), fLine * 0.8, 0, 2 * M_PI);
                    cairo_fill(fCr);
                }
                continue;  // else the start of a run, drawn with its first segment
            }
            const int segment = Level((s[i - 1].T + s[i].T) / 2);
            const bool segmentHeld = Held(s[i].T);
            if (segment != level || segmentHeld != held) {
                flush();
                level = segment;
                held = segmentHeld;
            }
            if (end != i - 1) cairo_move_to(fCr, PX(s[i - 1].X), PY(s[i - 1].Y));
            cairo_line_to(fCr, PX(s[i].X), PY(s[i].Y));
            end = i;
        }
        flush();
    }

    /// Text with a white halo, so that it reads on the black mark too.
    void Label(const std::string& text, double x, double y) {
        cairo_move_to(fCr, x, y);
        cairo_text_path(fCr, text.c_str());
        cairo_set_source_rgb(fCr, 1, 1, 1);
        cairo_set_line_width(fCr, std::max(2.0, fFont / 4));
        cairo_stroke_preserve(fCr);
        cairo_set_source_rgb(fCr, 0, 0, 0);
        cairo_fill(fCr);
    }

    void Shots() {
        const double r = std::max(6.0, fScene.Size / 70.0);
        cairo_set_font_size(fCr, fFont * 1.1);
        if (fScene.Group && fScene.Group->Shots > 1) {
            // The group's centre: a grey cross, as wide as a shot's ring.
            const double x = PX(fScene.Group->CenterX), y = PY(fScene.Group->CenterY);
            cairo_new_path(fCr);
            cairo_move_to(fCr, x - r, y);
            cairo_line_to(fCr, x + r, y);
            cairo_move_to(fCr, x, y - r);
            cairo_line_to(fCr, x, y + r);
            cairo_set_source_rgb(fCr, 1, 1, 1);
            cairo_set_line_width(fCr, 4);
            cairo_stroke_preserve(fCr);
            cairo_set_source_rgb(fCr, 0.35, 0.35, 0.35);
            cairo_set_line_width(fCr, 2);
            cairo_stroke(fCr);
        }
        for (const TShot* placed : fScene.Shots) {
            const TShot& shot = *placed;
            if (!shot.Placed) continue;
            const double x = PX(shot.X), y = PY(shot.Y);
            cairo_new_path(fCr);
            cairo_arc(fCr, x, y, r, 0, 2 * M_PI);
            cairo_set_source_rgb(fCr, 1, 1, 1);
            cairo_set_line_width(fCr, 4);
            cairo_stroke_preserve(fCr);
            cairo_set_source_rgb(fCr, 0, 0, 0);
            cairo_set_line_width(fCr, 2);
            cairo_stroke(fCr);
            Label(std::to_string(shot.Number) + (shot.Score ? ": " + ScoreText(fScene.Face, *shot.Score) : ""),
                  x + r * 0.9, y - r * 0.9);
        }
    }

    void Legend() {
        const double top = fTop + fSide + fLegend * 0.18;
        const double barHeight = std::max(8.0, fLegend * 0.22);
        const double barWidth = fSide * 0.45;
        // The colour of time, from the window's first point to its last.
        cairo_pattern_t* ramp = cairo_pattern_create_linear(fLeft, 0, fLeft + barWidth, 0);
        for (int i = 0; i <= 8; ++i) {
            const TRgb c = Ramp(i / 8.0);
            cairo_pattern_add_color_stop_rgb(ramp, i / 8.0, c.R, c.G, c.B);
        }
        cairo_rectangle(fCr, fLeft, top, barWidth, barHeight);
        cairo_set_source(fCr, ramp);
        cairo_fill(fCr);
        cairo_pattern_destroy(ramp);

        cairo_select_font_face(fCr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(fCr, fFont);
        cairo_set_source_rgb(fCr, 0, 0, 0);
        const double span = fScene.To - fScene.From;
        const int decimals = span < 10 ? 2 : 1;
        const double textY = top + barHeight + fFont * 1.2;
        const std::string from = Number(fScene.From, decimals) + " s";
        const std::string to = Number(fScene.To, decimals) + " s";
        cairo_text_extents_t extents;
        cairo_move_to(fCr, fLeft, textY);
        cairo_show_text(fCr, from.c_str());
        cairo_text_extents(fCr, to.c_str(), &extents);
        cairo_move_to(fCr, fLeft + barWidth - extents.x_advance, textY);
        cairo_show_text(fCr, to.c_str());

        const double right = fLeft + barWidth + fSide * 0.05;
        cairo_move_to(fCr, right, top + fFont * 0.8);
        cairo_show_text(fCr, ("grid " + Millimetres(GridStep(fScene.Radius))).c_str());
        cairo_move_to(fCr, right, top + fFont * 2.1);
        cairo_show_text(fCr, fScene.Caption.c_str());
        if (!fScene.Summary.empty()) {
            // As wide as the plot at most: a small picture gets smaller letters, not a cut line.
            cairo_text_extents(fCr, fScene.Summary.c_str(), &extents);
            if (extents.x_advance > fSide) cairo_set_font_size(fCr, fFont * fSide / extents.x_advance);
            cairo_move_to(fCr, fLeft, textY + fFont * 1.35);
            cairo_show_text(fCr, fScene.Summary.c_str());
        }
    }

    cairo_t* fCr;
    const TScene& fScene;
    double fMargin, fLegend, fSide, fLeft, fTop, fScale, fFont, fLine;
};

cairo_status_t WriteTo(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                     : CAIRO_STATUS_WRITE_ERROR;
}

/// Draws the scene into file as format. False when the drawing or the writing failed.
bool Render(const TScene& scene, const std::string& format, std::FILE* file) {
    const bool svg = format == "svg";
    cairo_surface_t* surface = svg ? cairo_svg_surface_create_for_stream(WriteTo, file, scene.Size, scene.Size)
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, scene.Size, scene.Size);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    TPainter(cr, scene).Paint();
    bool done = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    if (svg) {
        cairo_surface_finish(surface);
        done = done && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    } else {
        done = done && cairo_surface_write_to_png_stream(surface, WriteTo, file) == CAIRO_STATUS_SUCCESS;
    }
    cairo_surface_destroy(surface);
    return done && std::fflush(file) == 0;
}

/// The format from the options or the output's extension; empty when neither tells.
/// What the session report says beside the plot.
struct TSession {
    std::string Title;      ///< the recording's name
    std::string Recorded;   ///< who recorded and when, from the record header; empty without one
    std::string Target;     ///< the event or mark, and the distance
    std::string Note;       ///< what was assumed; empty when nothing was
};

/// Text at (x, y) ending there: for the numbers of the shot table.
void ShowRight(cairo_t* cr, const std::string& text, double x, double y) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - extents.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

/// Draws the one-page session report: a title, the plot, the group and the shot table. A table longer
/// than the page ends with how many shots it leaves out (--shots-json has them all).
void PaintReport(cairo_t* cr, const TScene& scene, const TSession& session) {
    constexpr double kWidth = kReportWidth, kHeight = kReportHeight, kMargin = 42;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    cairo_move_to(cr, kMargin, kMargin + 8);
    cairo_show_text(cr, ("Session report: " + session.Title).c_str());
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    double y = kMargin + 24;
    for (const std::string* line : {&session.Recorded, &session.Target, &session.Note}) {
        if (line->empty()) continue;
        cairo_move_to(cr, kMargin, y);
        cairo_show_text(cr, line->c_str());
        y += 12;
    }

    const double side = std::min(kWidth - 2 * kMargin, 430.0);
    const double left = (kWidth - side) / 2;
    const double top = y + 4;
    cairo_save(cr);
    cairo_rectangle(cr, left, top, side, side);
    cairo_clip(cr);
    cairo_translate(cr, left, top);
    cairo_scale(cr, side / scene.Size, side / scene.Size);
    TScene plot = scene;
    plot.Summary.clear();  // the table's heading says it
    TPainter(cr, plot).Paint();
    cairo_restore(cr);

    // The shot table, in as many columns of rows as the page's width takes.
    double row = top + side + 22;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 10);
    cairo_move_to(cr, kMargin, row);
    cairo_show_text(cr, scene.Shots.empty() ? "No shot in the recording's window" : "Shots");
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    if (!scene.Summary.empty()) {
        cairo_move_to(cr, kMargin + 50, row);
        cairo_show_text(cr, scene.Summary.c_str());
    }
    if (scene.Shots.empty()) return;
    constexpr double kRow = 11.5, kBlock = 250;
    // Right edges of the columns: number, seconds, x, y, value.
    constexpr double kColumns[] = {22, 80, 135, 190, 235};
    const char* const kHeads[] = {"#", "time s", "x mm", "y mm", "value"};
    const double first = row + 16;
    const size_t perBlock = static_cast<size_t>(std::max(1.0, std::floor((kHeight - kMargin - first) / kRow) - 1));
    const size_t blocks = static_cast<size_t>((kWidth - 2 * kMargin) / kBlock);
    const size_t room = perBlock * blocks;
    const size_t shown = scene.Shots.size() <= room ? scene.Shots.size() : room - 1;
    for (size_t b = 0; b < blocks && b * perBlock < scene.Shots.size(); ++b) {
        const double x0 = kMargin + b * kBlock;
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        for (size_t c = 0; c < std::size(kHeads); ++c) ShowRight(cr, kHeads[c], x0 + kColumns[c], first);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (size_t i = 0; i < shown; ++i) {
        const TShot& shot = *scene.Shots[i];
        const double x0 = kMargin + static_cast<double>(i / perBlock) * kBlock;
        const double y0 = first + static_cast<double>(i % perBlock + 1) * kRow;
        ShowRight(cr, std::to_string(shot.Number), x0 + kColumns[0], y0);
        ShowRight(cr, Number(shot.T, 2), x0 + kColumns[1], y0);
        ShowRight(cr, shot.Placed ? Number(shot.X, 1) : "-", x0 + kColumns[2], y0);
        ShowRight(cr, shot.Placed ? Number(shot.Y, 1) : "-", x0 + kColumns[3], y0);
        ShowRight(cr, shot.Score ? ScoreText(scene.Face, *shot.Score) : "-", x0 + kColumns[4], y0);
    }
    if (shown < scene.Shots.size()) {
        const double x0 = kMargin + static_cast<double>(shown / perBlock) * kBlock;
        const double y0 = first + static_cast<double>(shown % perBlock + 1) * kRow;
        cairo_move_to(cr, x0, y0);
        cairo_show_text(cr, ("and " + std::to_string(scene.Shots.size() - shown) + " more (--shots-json)").c_str());
    }
}

/// Writes the session report into file as format ("pdf" or "svg"). False when the drawing or the writing
/// failed.
bool RenderReport(const TScene& scene, const TSession& session, const std::string& format, std::FILE* file) {
    cairo_surface_t* surface = format == "pdf"
                                   ? cairo_pdf_surface_create_for_stream(WriteTo, file, kReportWidth, kReportHeight)
                                   : cairo_svg_surface_create_for_stream(WriteTo, file, kReportWidth, kReportHeight);
    cairo_t* cr = cairo_create(surface);
    PaintReport(cr, scene, session);
    bool done = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    done = done && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return done && std::fflush(file) == 0;
}

/// The extension of a file name in lower case; empty when it has none.
std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return {};
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

/// The picture's format from the options or the output's extension; empty when neither tells, and
/// "conflict" when --format says one format and the extension the other.
std::string ChosenFormat(const TPlotOptions& o) {
    const std::string extension = Extension(o.Output);
    const bool known = extension == "png" || extension == "svg";
    if (!o.Format.empty()) return known && o.Output != "-" && extension != o.Format ? "conflict" : o.Format;
    return known ? extension : std::string{};
}

/// A millimetre or second figure of the JSON: three decimals are far below what the sensor resolves.
nlohmann::ordered_json Rounded(double value) {
    if (!std::isfinite(value)) return nullptr;
    const double rounded = std::round(value * 1000) / 1000;
    if (rounded == std::trunc(rounded) && std::abs(rounded) < 1e15) return static_cast<int64_t>(rounded);
    return rounded;
}

/// The shot table as a JSON document (docs/json.md).
nlohmann::ordered_json ShotsJson(const TPlotOptions& o, const TScene& scene, double workingDistance) {
    const TFace& face = scene.Face;
    nlohmann::ordered_json j;
    j["schema"] = kJsonSchemaVersion;
    j["file"] = o.File;
    j["workingDistance"] = Rounded(workingDistance);
    nlohmann::ordered_json target;
    target["event"] = o.Event != 0 ? nlohmann::ordered_json(o.Event) : nlohmann::ordered_json(nullptr);
    target["kind"] = face.Kind == TFace::TKind::Round     ? "round"
                     : face.Kind == TFace::TKind::Archery ? "archery"
                                                          : "none";
    target["scored"] = face.Scored();
    target["decimal"] = face.Scored() && face.Decimal;
    target["ring10"] = face.Scored() ? Rounded(face.Ring10) : nullptr;
    target["ringStep"] = face.Scored() ? Rounded(face.RingStep) : nullptr;
    target["calibre"] = face.Scored() ? Rounded(face.Calibre) : nullptr;
    j["target"] = target;
    j["shots"] = nlohmann::ordered_json::array();
    int total = 0;
    double decimalTotal = 0;
    for (const TShot* shot : scene.Shots) {
        nlohmann::ordered_json s;
        s["number"] = shot->Number;
        s["seconds"] = Rounded(shot->T);
        s["xMM"] = shot->Placed ? Rounded(shot->X) : nullptr;
        s["yMM"] = shot->Placed ? Rounded(shot->Y) : nullptr;
        s["ring"] = shot->Score ? nlohmann::ordered_json(shot->Score->Ring) : nullptr;
        s["decimal"] = shot->Score && face.Decimal ? Rounded(shot->Score->Decimal) : nullptr;
        if (shot->Score) {
            total += shot->Score->Ring;
            decimalTotal += shot->Score->Decimal;
        }
        j["shots"].push_back(s);
    }
    if (scene.Group) {
        nlohmann::ordered_json g;
        g["shots"] = scene.Group->Shots;
        g["centerXMM"] = Rounded(scene.Group->CenterX);
        g["centerYMM"] = Rounded(scene.Group->CenterY);
        g["extremeSpreadMM"] = Rounded(scene.Group->ExtremeSpread);
        g["meanRadiusMM"] = Rounded(scene.Group->MeanRadius);
        g["total"] = face.Scored() ? nlohmann::ordered_json(total) : nullptr;
        g["decimalTotal"] = face.Scored() && face.Decimal ? Rounded(decimalTotal) : nullptr;
        j["group"] = g;
    } else {
        j["group"] = nullptr;
    }
    return j;
}

/// What the recording gave, and what the report tells of it.
struct TCollected {
    TTrace Trace;
    qv::raw_recording_info Info;
    std::string Assumed;
};

/// Reads the recording with the aiming of the recording under stream's (the user's), and collects its
/// points and shots. Answers kExitSuccess, or prints why there is nothing to plot and answers
/// kExitFailure. A recording cut short is plotted as far as it goes, with a warning.
int CollectTrace(const TPlotOptions& o, const TDecodeOptions& stream, TCollected& collected, std::FILE* err) {
    TTrace& trace = collected.Trace;
    TRawRecording recording;
    if (!recording.Open(stream, err)) return kExitFailure;
    collected.Info = recording.Info();
    collected.Assumed = recording.AssumedNote();
    TCollector collector(trace);
    // A damaged stream's diagnostics are qvtool decode's business; the plot shows what was decoded.
    const std::string error = recording.ReadAll([&collector](const qv::raw_event& e) {
        if (e.kind == qv::raw_event_kind::packet) collector.Packet(e.packet);
        else if (e.kind == qv::raw_event_kind::point) collector.Point(e.point);
    });
    if (!error.empty() && trace.Found == 0) {
        PrintError(err, o.File + ": " + error);
        return kExitFailure;
    }
    if (!error.empty())
        PrintWarning(err, o.File + ": " + error + "; plotting the " + std::to_string(trace.Packets) +
                              " packets before it");
    if (trace.Packets == 0) {
        PrintError(err, o.File + ": " +
                            (recording.Bytes() == 0 ? std::string("the recording holds no stream: nothing to plot")
                                                    : recording.NothingDecoded()));
        return kExitFailure;
    }
    if (trace.Found == 0) {
        PrintError(err, o.File + ": no aiming point: the sensor found no target in any of its " +
                            std::to_string(trace.Packets) + " packets");
        return kExitFailure;
    }
    return kExitSuccess;
}

/// Opens name for writing ("-": standard output), writes with write, and closes it. False with the error
/// printed.
bool WriteFile(const std::string& name, const char* what, const std::function<bool(std::FILE*)>& write,
               std::FILE* err) {
    std::FILE* file = name == "-" ? stdout : std::fopen(name.c_str(), "wb");
    if (file == nullptr) {
        PrintError(err, "cannot create " + name + ": " + std::strerror(errno));
        return false;
    }
    const bool written = write(file);
    const bool closed = file == stdout || std::fclose(file) == 0;
    if (!written || !closed) {
        PrintError(err, std::string("cannot write the ") + what + " to " +
                            (name == "-" ? std::string("standard output") : name));
        return false;
    }
    return true;
}

/// "2026-12-17 10:15 UTC" of a record header's start time.
std::string StartText(uint64_t milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    if (milliseconds == 0 || gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
    return text;
}

int Plot(const TPlotOptions& o, const TDecodeOptions& stream, bool toGiven, std::FILE* err) {
    if (o.Output.empty() && o.Report.empty() && o.ShotsJson.empty()) {
        PrintError(err, "say what to write: -o/--output FILE.png|FILE.svg, --report FILE.pdf|FILE.svg or "
                        "--shots-json FILE");
        return kExitMisuse;
    }
    const std::string format = o.Output.empty() ? std::string{} : ChosenFormat(o);
    if (!o.Output.empty() && format.empty()) {
        PrintError(err, o.Output == "-" ? "say --format png or --format svg to write the plot to standard output"
                                        : "cannot tell the format of '" + o.Output +
                                              "': name the file .png or .svg, or give --format");
        return kExitMisuse;
    }
    if (format == "conflict") {
        PrintError(err, "--format " + o.Format + " does not match the name '" + o.Output +
                            "': name the file ." + o.Format + " or leave --format out");
        return kExitMisuse;
    }
    const std::string reportFormat = Extension(o.Report);
    if (!o.Report.empty() && reportFormat != "pdf" && reportFormat != "svg") {
        PrintError(err, "--report writes a PDF or SVG file: name it .pdf or .svg, not '" + o.Report + "'");
        return kExitMisuse;
    }
    if (o.ShotsJson == "-" && o.Output == "-") {
        PrintError(err, "the plot and --shots-json cannot both go to standard output");
        return kExitMisuse;
    }
    TDecodeOptions replay = stream;
    double centerX = 0, centerY = 0;
    if (!o.Center.empty() && !ParseCenterText(o.Center, centerX, centerY)) {
        PrintError(err, "--center takes the aiming centre in chip pixels as X,Y (e.g. 501,240), not '" + o.Center +
                            "'");
        return kExitMisuse;
    }
    if (toGiven && o.To <= o.From) {
        PrintError(err, "--to (" + Number(o.To, 3) + " s) must come after --from (" + Number(o.From, 3) + " s)");
        return kExitMisuse;
    }

    TFace face;
    if (o.Event != 0) face = *EventFace(o.Event);
    if (o.Black > 0) {
        face.Kind = TFace::TKind::Round;
        face.Diameter = o.Black;
    }
    if (!o.Center.empty()) {
        replay.Recording.centre_x_px = centerX;
        replay.Recording.centre_y_px = centerY;
    }
    const double distance = o.Distance > 0 ? o.Distance : face.Distance;
    if (distance > 0) replay.Recording.working_distance_mm = distance * 1000;

    TCollected collected;
    const int status = CollectTrace(o, replay, collected, err);
    if (status != kExitSuccess) return status;
    TTrace& trace = collected.Trace;
    const qv::recording_aiming& aiming = collected.Info.aiming;

    double from = o.From;
    double to = toGiven ? o.To : trace.Samples.back().T;
    if (o.Shot > 0) {
        if (static_cast<size_t>(o.Shot) > trace.Shots.size()) {
            PrintError(err, o.File + ": there is no shot " + std::to_string(o.Shot) + ": the recording holds " +
                                std::to_string(trace.Shots.size()) + " shot" +
                                (trace.Shots.size() == 1 ? "" : "s"));
            return kExitFailure;
        }
        const TShot& shot = trace.Shots[static_cast<size_t>(o.Shot) - 1];
        from = shot.T - o.Before;
        to = shot.T + o.After;
    }
    const std::vector<TSample>& s = trace.Samples;
    TScene scene;
    scene.Trace = &trace;
    scene.First = static_cast<size_t>(
        std::lower_bound(s.begin(), s.end(), from, [](const TSample& a, double t) { return a.T < t; }) - s.begin());
    scene.Last = static_cast<size_t>(
        std::upper_bound(s.begin(), s.end(), to, [](double t, const TSample& a) { return t < a.T; }) - s.begin());
    double reach = 0;
    size_t found = 0;
    for (size_t i = scene.First; i < scene.Last; ++i) {
        if (!s[i].Found) continue;
        ++found;
        reach = std::max({reach, std::abs(s[i].X), std::abs(s[i].Y)});
    }
    if (found == 0) {
        PrintError(err, o.File + ": no aiming point between " + Number(from, 3) + " s and " + Number(to, 3) +
                            " s; the recording's points run from 0 to " + Number(s.back().T, 3) + " s");
        return kExitFailure;
    }
    std::vector<TPlace> places;
    int total = 0;
    double decimalTotal = 0;
    for (TShot& shot : trace.Shots) {
        if (shot.T < from || shot.T > to) continue;
        scene.Shots.push_back(&shot);
        if (!shot.Placed) continue;
        reach = std::max({reach, std::abs(shot.X), std::abs(shot.Y)});
        places.push_back({shot.X, shot.Y});
        if (face.Scored()) {
            shot.Score = ScoreAt(face, shot.X, shot.Y);
            total += shot.Score->Ring;
            decimalTotal += shot.Score->Decimal;
        }
    }
    if (!places.empty()) {
        scene.Group = GroupOf(places);
        const TGroup& g = *scene.Group;
        scene.Summary = std::to_string(g.Shots) + (g.Shots == 1 ? " shot" : " shots") + ": centre " +
                        Number(g.CenterX, 1) + ", " + Number(g.CenterY, 1) + " mm, extreme spread " +
                        Number(g.ExtremeSpread, 1) + " mm, mean radius " + Number(g.MeanRadius, 1) + " mm";
        if (face.Scored())
            scene.Summary += ", total " + (face.Decimal ? Number(decimalTotal, 1) + " (" + std::to_string(total) + ")"
                                                        : std::to_string(total));
    }
    scene.From = s[scene.First].T;
    scene.To = s[scene.Last - 1].T;
    scene.Face = face;
    scene.Radius = o.Radius > 0 ? o.Radius : std::max(reach * 1.1, 1.0);
    scene.Size = o.Size;
    scene.Hold = o.Hold;
    if (!collected.Assumed.empty()) std::fprintf(err, "qvtool: note: %s\n", collected.Assumed.c_str());
    const double metres = aiming.working_distance_mm / 1000;
    const std::string at = Number(metres, metres < 100 ? 1 : 0) + " m";
    scene.Caption = "at " + at +
                    (o.Event != 0 && o.Distance <= 0 ? " (event " + std::to_string(o.Event) + ")"
                     : aiming.distance_from == qv::aiming_origin::assumed ? std::string(" (assumed)")
                                                        : std::string{}) +
                    ", centre " + Number(aiming.centre_x_px, 0) + "," + Number(aiming.centre_y_px, 0) +
                    (aiming.centre_from == qv::aiming_origin::assumed ? " (assumed)" : "") + ", " + std::to_string(found) + " points";

    if (!o.Output.empty() &&
        !WriteFile(o.Output, "plot", [&](std::FILE* file) { return Render(scene, format, file); }, err))
        return kExitFailure;
    if (!o.Report.empty()) {
        TSession session;
        session.Title = o.File == "-" ? std::string("standard input") : o.File.substr(o.File.rfind('/') + 1);
        if (const qv::recording_info& h = collected.Info.recording; h.has_header) {
            const std::string start = StartText(collected.Info.start_time_ms);
            session.Recorded = "Sensor " + h.serial + ", firmware " + std::to_string(h.firmware) +
                               (start.empty() ? std::string{} : ", recorded " + start);
        }
        session.Target = (o.Event != 0 ? "Event " + std::to_string(o.Event) + ", "
                          : o.Black > 0 ? "Aiming mark " + Number(o.Black, 1) + " mm, "
                                        : std::string{}) +
                         "at " + at + "; " + std::to_string(found) + " aiming points from " + Number(scene.From, 2) +
                         " s to " + Number(scene.To, 2) + " s" +
                         (face.Scored() ? std::string{} : "; no ring values: the target's rings are not known");
        if (!collected.Assumed.empty())
            session.Note = "The recording does not carry all of the sensor's calibration: the caption says what stands in.";
        if (!WriteFile(o.Report, "report",
                       [&](std::FILE* file) { return RenderReport(scene, session, reportFormat, file); }, err))
            return kExitFailure;
    }
    if (!o.ShotsJson.empty() &&
        !WriteFile(o.ShotsJson, "shot table",
                   [&](std::FILE* file) {
                       return PrintJson(file, ShotsJson(o, scene, aiming.working_distance_mm));
                   },
                   err))
        return kExitFailure;
    return kExitSuccess;
}

}  // namespace

void AddPlotCommand(CLI::App& app, TCommandList& commands) {
    auto options = std::make_shared<TPlotOptions>();
    auto stream = std::make_shared<TStreamOptions>();
    CLI::App* command = app.add_subcommand(
        "plot", "Draw the aiming points of a recording over the target: the trace coloured by time, shots numbered and "
        "scored; write the shot table and a session report");
    command->add_option("RECORDING", options->File, "The recording (qvtool record, qvsim record), - for standard input")
        ->required();
    command->add_option("-o,--output", options->Output,
                        "The picture to write: FILE.png or FILE.svg (- for standard output)");
    command
        ->add_option("--format", options->Format,
                     "png or svg: the picture's format when its name does not tell it (a name ending in the other "
                     "is refused)")
        ->check(CLI::IsMember({"png", "svg"}));
    command->add_option("--report", options->Report,
                        "A one-page session report to write, the plot and the shot table: FILE.pdf or FILE.svg");
    command->add_option("--shots-json", options->ShotsJson,
                        "The shot table (number, time, place, ring value) and the group to write as JSON (- for "
                        "standard output)");
    command->add_option("--hold", options->Hold, "Seconds of the hold before each shot drawn stronger (0: none)")
        ->check(FiniteIn(0, 1e6, false))
        ->capture_default_str();
    CLI::Option* from =
        command->add_option("--from", options->From, "Start of the time window, seconds from the first point")
            ->check(FiniteIn(0, 1e9, false));
    CLI::Option* to = command->add_option("--to", options->To, "End of the time window, seconds from the first point")
                          ->check(FiniteIn(0, 1e9, false));
    CLI::Option* shot =
        command->add_option("--shot", options->Shot, "Draw only shot N (numbered from 1) and the time before it")
            ->check(CLI::Range(1, 1000000));
    command->add_option("--before", options->Before, "With --shot: seconds before the shot")
        ->check(FiniteIn(0, 1e6, true))
        ->needs(shot)
        ->capture_default_str();
    command->add_option("--after", options->After, "With --shot: seconds after the shot")
        ->check(FiniteIn(0, 1e6, false))
        ->needs(shot)
        ->capture_default_str();
    shot->excludes(from)->excludes(to);
    command->add_option("--size", options->Size, "Width and height of the picture, pixels")
        ->check(CLI::Range(kMinSize, kMaxSize))
        ->capture_default_str();
    CLI::Option* event =
        command->add_option("--event", options->Event,
                            "The shooting event whose template the sensor used (as qvtool template event N): draws its "
                            "target and sets the distance")
            ->check(CLI::IsMember({1, 2, 3, 5, 6, 7, 8, 9, 10}));
    command->add_option("--distance", options->Distance,
                        "Distance to the target, metres, as the sensor's template had it (by default the event's, "
                        "else the recording's: the sensor's calibrated distance)")
        ->check(FiniteIn(0, 1e6, true));
    command->add_option("--black", options->Black, "Draw a round aiming mark of this diameter, millimetres")
        ->check(FiniteIn(0, 1e6, true))
        ->excludes(event);
    command->add_option("--radius", options->Radius,
                        "Half the width of the view, millimetres (by default as far as the trace reaches)")
        ->check(FiniteIn(0.1, 1e6, false));
    command->add_option("--center", options->Center,
                        "The aiming centre on the image chip, pixels, as X,Y: the sensor's optical centre (qvtool info "
                        "shows it) or the X0,Y0 of its main mode (by default the recording's: the sensor's optical "
                        "centre)");
    stream->Add(command);
    command->footer(
        "Points are in millimetres from the aiming centre, x to the right and y upwards, at the distance given "
        "(--distance or --event) and around the centre given (--center), else those the recording carries (the "
        "sensor's own calibration); where it carries none, the library's built-in values are used, and the caption "
        "and a note say so. A shot is a packet that reports a detected shock; on the targets of events 1, 2, 3, 5, "
        "6, 7 and 8 each shot gets its ring value (tenths for events 1 and 2), and the group its centre, extreme "
        "spread and mean radius. At least one of -o, --report and --shots-json is needed. A recording cut short is "
        "plotted as far as it goes, with a warning.");
    commands.push_back({command, [command, options, stream](std::FILE*, std::FILE* err) {
                            return Plot(*options, stream->Options(command, options->File),
                                        command->count("--to") > 0, err);
                        }});
}

}  // namespace qv::tool

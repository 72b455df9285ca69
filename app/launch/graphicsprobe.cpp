/*
 * Measures the graphics through a throwaway offscreen OpenGL context and derives from the result
 * which interface effects are offered. probe() fills a GraphicsCapability, which
 * decideAnimations() weighs together with the physical memory and graphicsLogLine() puts into
 * words. Both count the video memory as 0 without acceleration, so decision and log agree.
 */
#include "app/launch/graphicsprobe.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <cstdio>

namespace kr::app {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMinimumMemory = 536870912;       // 512 MiB
constexpr uint64_t kAnimationVideoMemory = 33554432; // 32 MiB
constexpr uint64_t kRichVideoMemory = 67108864;      // 64 MiB

// GL_NVX_gpu_memory_info: the dedicated video memory in KiB.
constexpr unsigned kGpuMemoryInfoDedicatedVidmemNVX = 0x9047;
// GLX_MESA_query_renderer: the video memory in MiB.
constexpr int kGlxRendererVideoMemoryMESA = 0x8187;

using QueryRendererInteger = int (*)(int attribute, unsigned int *value);

} // namespace

OpenGLGraphicsProbe::OpenGLGraphicsProbe(std::function<uint64_t()> videoMemoryFallback)
    : m_videoMemoryFallback(std::move(videoMemoryFallback))
{}

// An empty name, which probe() gets when the driver tells none, counts as software. The name is
// lowered first, so the case the driver uses does not matter.
bool OpenGLGraphicsProbe::isSoftwareRenderer(const QString &renderer)
{
    const QString name = renderer.toLower();
    return name.isEmpty() || name.contains(QLatin1String("llvmpipe"))
           || name.contains(QLatin1String("softpipe"))
           || name.contains(QLatin1String("software rasterizer"))
           || name.contains(QLatin1String("swrast"));
}

GraphicsCapability OpenGLGraphicsProbe::probe()
{
    GraphicsCapability result;
    QOpenGLContext context;
    context.setFormat(QSurfaceFormat::defaultFormat());
    // Without a usable context or surface the result keeps its defaults: no acceleration, no
    // fragment programs, 0 bytes.
    if (!context.create())
        return result;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return result;
    QOpenGLFunctions *gl = context.functions();
    const auto text = [gl](unsigned name) {
        const auto *bytes = reinterpret_cast<const char *>(gl->glGetString(name));
        return bytes ? QString::fromLatin1(bytes) : QString();
    };
    const QString renderer = text(GL_RENDERER);
    result.accelerated = !isSoftwareRenderer(renderer);
    if (result.accelerated) {
        // One of three signs is enough: the extension, a context of version 2 or later, or a
        // shading language version.
        result.fragmentPrograms = context.hasExtension("GL_ARB_fragment_shader")
                                  || context.format().majorVersion() >= 2
                                  || !text(0x8B8C /* GL_SHADING_LANGUAGE_VERSION */).isEmpty();
        // Video memory is asked for in order, each source only if the ones before left 0. This
        // function exists only where the driver offers it, so its address may be null.
        if (auto query = reinterpret_cast<QueryRendererInteger>(
                context.getProcAddress("glXQueryCurrentRendererIntegerMESA"))) {
            unsigned int mib = 0;
            if (query(kGlxRendererVideoMemoryMESA, &mib))
                result.videoMemory = uint64_t(mib) * kMiB;
        }
        if (result.videoMemory == 0 && context.hasExtension("GL_NVX_gpu_memory_info")) {
            int kib = 0;
            gl->glGetIntegerv(kGpuMemoryInfoDedicatedVidmemNVX, &kib);
            if (kib > 0)
                result.videoMemory = uint64_t(kib) * 1024;
        }
        if (result.videoMemory == 0 && m_videoMemoryFallback)
            result.videoMemory = m_videoMemoryFallback();
    }
    // The context is released while the surface still exists; the locals are destroyed in reverse
    // order, the surface first.
    context.doneCurrent();
    return result;
}

AnimationDecision decideAnimations(uint64_t physicalMemory, const GraphicsCapability &graphics)
{
    const uint64_t videoMemory = graphics.accelerated ? graphics.videoMemory : 0;
    AnimationDecision decision;
    // With 1 GiB of memory, fragment programs and 48 MiB of video memory, animations are supported
    // but rich effects are not, as 48 lies between 32 and 64.
    decision.animationsSupported = physicalMemory >= kMinimumMemory && graphics.fragmentPrograms
                                   && videoMemory >= kAnimationVideoMemory;
    decision.richEffects = decision.animationsSupported && videoMemory >= kRichVideoMemory;
    return decision;
}

std::string graphicsLogLine(const GraphicsCapability &graphics)
{
    // Whole MiB are logged, rounded down: 100000000 bytes appear as 95MB.
    const uint64_t videoMemory = graphics.accelerated ? graphics.videoMemory : 0;
    char line[160];
    std::snprintf(line,
                  sizeof line,
                  "Quartz Extreme: %s, Core Image: %s, Total VRAM: %lluMB",
                  graphics.accelerated ? "Supported" : "Not supported",
                  graphics.accelerated && graphics.fragmentPrograms ? "Hardware Accelerated"
                                                                    : "Software",
                  (unsigned long long) (videoMemory / kMiB));
    return line;
}

} // namespace kr::app

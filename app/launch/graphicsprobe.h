#pragma once

// What the machine's graphics can do, and what the application makes of it:
// the animated interface needs 512 MiB of memory, a renderer that runs
// fragment programs and 32 MiB of video memory; the layer effects (blurs,
// glows, layer transitions) need 64 MiB of video memory on top.
//
// GraphicsProbe is the role: OpenGLGraphicsProbe asks an offscreen OpenGL
// context (hardware acceleration unless the renderer is a software one,
// fragment programs as GLSL, video memory from the renderer's extensions or
// from the card's own report); FakeGraphicsProbe answers what a test sets.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kr::app {

struct GraphicsCapability
{
    // The main display is drawn by an accelerated OpenGL renderer.
    bool accelerated = false;
    // The renderer runs fragment programs.
    bool fragmentPrograms = false;
    // Bytes of video memory; 0 without acceleration or when unknown.
    uint64_t videoMemory = 0;
};

class GraphicsProbe
{
public:
    virtual ~GraphicsProbe() = default;
    // Main thread (it may make an OpenGL context).
    virtual GraphicsCapability probe() = 0;
};

class OpenGLGraphicsProbe : public GraphicsProbe
{
public:
    // `videoMemoryFallback` answers the card's video memory in bytes (0:
    // unknown) when the renderer does not tell it.
    explicit OpenGLGraphicsProbe(std::function<uint64_t()> videoMemoryFallback = {});
    GraphicsCapability probe() override;

    // Whether a renderer name is a software renderer.
    static bool isSoftwareRenderer(const QString &renderer);

private:
    std::function<uint64_t()> m_videoMemoryFallback;
};

class FakeGraphicsProbe : public GraphicsProbe
{
public:
    explicit FakeGraphicsProbe(GraphicsCapability capability = {})
        : capability(capability)
    {}
    GraphicsCapability probe() override
    {
        ++probes;
        return capability;
    }
    GraphicsCapability capability;
    int probes = 0;
};

struct AnimationDecision
{
    bool animationsSupported = false;
    // KRRichEffectsAvailable: animations and 64 MiB of video memory.
    bool richEffects = false;
};

// Without acceleration the video memory counts as 0.
AnimationDecision decideAnimations(uint64_t physicalMemory, const GraphicsCapability &graphics);

// "Quartz Extreme: <Supported|Not supported>, Core Image: <Hardware
// Accelerated|Software>, Total VRAM: <MiB>MB".
std::string graphicsLogLine(const GraphicsCapability &graphics);

} // namespace kr::app

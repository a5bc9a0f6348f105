pragma Singleton
import QtQuick

// Colours, radii, durations, the embedded font and small colour helpers
// shared by every view.
QtObject {
    readonly property color bg: "#0C0E12"
    readonly property color bgGlass: "#0C0E12"
    readonly property color surface: "#11141B"
    readonly property color card: "#161A22"
    readonly property color cardHi: "#1C222D"
    readonly property color cardTop: "#232B38"
    readonly property color edge: "#252B36"
    readonly property color border: "#2D3441"
    readonly property color borderHi: "#3F4856"
    readonly property color text: "#F2F4F8"
    readonly property color muted: "#9AA2B0"
    readonly property color faint: "#858C9B" // 4.7:1 on the lightest card: small text stays readable
    readonly property color accent: "#FF6A2B"
    readonly property color accent2: "#FFB347"
    readonly property color accent3: "#D9A877"
    readonly property color inkOnAccent: "#1C0F08"
    readonly property color good: "#55D6A0"
    readonly property color warn: "#FFB347"
    readonly property color bad: "#F2635F"
    readonly property color info: "#5B8DEF"
    readonly property color accentBg: "#2A1A11"
    readonly property color goodBg: "#12241C"
    readonly property color warnBg: "#26200F"
    readonly property color badBg: "#281614"
    readonly property color infoBg: "#141C2C"
    readonly property color shadow: "#A005060A"

    readonly property int rXs: 4
    readonly property int rSm: 8
    readonly property int rMd: 16
    readonly property int rLg: 24
    readonly property int radius: 16
    readonly property int pageMargin: 40
    readonly property int gap: 24

    readonly property int dFast: 160
    readonly property int dMed: 280
    readonly property int dSlow: 420

    readonly property var series: ["#FF6A2B", "#FFB347", "#D8CFC2", "#7FCF9B"]

    readonly property FontLoader fontRegular: FontLoader { source: "fonts/SpaceGrotesk-Regular.ttf" }
    readonly property FontLoader fontBold: FontLoader { source: "fonts/SpaceGrotesk-Bold.ttf" }
    readonly property string font: "Space Grotesk"

    function accentA(a) {
        return Qt.rgba(accent.r, accent.g, accent.b, a)
    }
    function pingColor(ms) {
        if (ms < 0) return bad
        if (ms < 50) return good
        if (ms < 100) return warn
        return bad
    }
    function scoreColor(v) {
        if (v >= 80) return good
        if (v >= 50) return warn
        return bad
    }
    // Toast border colour and icon per operation-result kind.
    function kindColor(kind) {
        switch (kind) {
        case 0: return good
        case 1: case 2: case 4: return accent2
        case 3: case 5: return bad
        default: return muted
        }
    }
    function kindIcon(kind) {
        switch (kind) {
        case 0: return "check"
        case 1: return "info"
        case 2: case 3: return "warn"
        case 4: return "restart"
        case 5: return "shield"
        default: return "info"
        }
    }
}

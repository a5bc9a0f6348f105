import QtQuick
import QtQuick.Controls.Basic as C

// A text shortened with "…" when it does not fit its width (or its lines),
// shown whole on hover.
Text {
    id: fit
    elide: Text.ElideRight
    HoverHandler { id: hover }
    C.ToolTip.visible: hover.hovered && fit.truncated
    C.ToolTip.text: fit.text
    C.ToolTip.delay: 400
}

import QtQuick
import tw

// Named line icons drawn on a 24-unit grid.
Canvas {
    id: icon
    property string name: ""
    property color color: Theme.text
    property real lineWidth: 1.8
    implicitWidth: 18
    implicitHeight: 18

    readonly property var paths: ({
        "home": "M3 11 L12 3 L21 11 M5 9.5 V21 H10 V15 H14 V21 H19 V9.5",
        "bolt": "M13 2 L4 14 H11 L10 22 L20 9 H13 Z",
        "gamepad": "M6 8 H18 A4 4 0 0 1 22 12 L21 17 A3 3 0 0 1 16 18 L14.5 16 H9.5 L8 18 A3 3 0 0 1 3 17 L2 12 A4 4 0 0 1 6 8 Z M7 11 V15 M5 13 H9 M16 12 H16.1 M18 14 H18.1",
        "route": "M6 19 A2 2 0 1 0 6 15 A2 2 0 1 0 6 19 Z M18 9 A2 2 0 1 0 18 5 A2 2 0 1 0 18 9 Z M6 15 V12 A4 4 0 0 1 10 8 H14 A4 4 0 0 0 16 7",
        "pulse": "M2 12 H6 L9 4 L14 20 L17 12 H22",
        "chip": "M7 7 H17 V17 H7 Z M10 10 H14 V14 H10 Z M9 3 V7 M15 3 V7 M9 17 V21 M15 17 V21 M3 9 H7 M3 15 H7 M17 9 H21 M17 15 H21",
        "globe": "M12 3 A9 9 0 1 0 12 21 A9 9 0 1 0 12 3 Z M3 12 H21 M12 3 C8 7 8 17 12 21 M12 3 C16 7 16 17 12 21",
        "clock": "M12 3 A9 9 0 1 0 12 21 A9 9 0 1 0 12 3 Z M12 7 V12 L15.5 14",
        "user": "M12 4 A4 4 0 1 0 12 12 A4 4 0 1 0 12 4 Z M4 21 C4 16 8 14 12 14 C16 14 20 16 20 21",
        "check": "M4 12.5 L9.5 18 L20 6",
        "info": "M12 3 A9 9 0 1 0 12 21 A9 9 0 1 0 12 3 Z M12 11 V17 M12 7.5 V8",
        "warn": "M12 3 L22 20 H2 Z M12 10 V14 M12 17 V17.5",
        "restart": "M20 12 A8 8 0 1 1 17.7 6.3 M20 4 V9 H15",
        "shield": "M12 3 L20 6 V12 C20 16.5 16.5 19.5 12 21 C7.5 19.5 4 16.5 4 12 V6 Z",
        "close": "M6 6 L18 18 M18 6 L6 18",
        "min": "M5 12 H19",
        "max": "M5 5 H19 V19 H5 Z",
        "restore": "M8 8 H19 V19 H8 Z M5 16 V5 H16",
        "plus": "M12 5 V19 M5 12 H19",
        "share": "M18 8 A3 3 0 1 0 18 2 A3 3 0 1 0 18 8 Z M6 15 A3 3 0 1 0 6 9 A3 3 0 1 0 6 15 Z M18 22 A3 3 0 1 0 18 16 A3 3 0 1 0 18 22 Z M8.6 13.5 L15.4 17.5 M15.4 6.5 L8.6 10.5",
        "star": "M12 3 L14.8 9 L21 9.6 L16.3 13.8 L17.7 20 L12 16.8 L6.3 20 L7.7 13.8 L3 9.6 L9.2 9 Z"
    })

    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const p = paths[name]
        if (!p || width <= 0 || height <= 0)
            return
        ctx.scale(width / 24, height / 24)
        ctx.lineWidth = lineWidth * 24 / Math.min(width, height)
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.strokeStyle = color
        ctx.path = p
        ctx.stroke()
    }
}

import QtQuick
import QtQuick.Window

// The edges and corners of a frameless window: dragged, the system resizes
// the window as it does a framed one. None while maximised.
Item {
    id: edges
    objectName: "resizeEdges"
    required property Window window
    property int grip: 6
    anchors.fill: parent
    visible: window.visibility !== Window.Maximized && window.visibility !== Window.FullScreen

    component Grip: MouseArea {
        id: grip
        required property int sides
        hoverEnabled: true
        onPressed: grip.Window.window.startSystemResize(grip.sides)
    }

    Grip { objectName: "gripLeft"; sides: Qt.LeftEdge; cursorShape: Qt.SizeHorCursor
        x: 0; y: edges.grip; width: edges.grip; height: parent.height - 2 * edges.grip }
    Grip { objectName: "gripRight"; sides: Qt.RightEdge; cursorShape: Qt.SizeHorCursor
        x: parent.width - edges.grip; y: edges.grip; width: edges.grip; height: parent.height - 2 * edges.grip }
    Grip { objectName: "gripTop"; sides: Qt.TopEdge; cursorShape: Qt.SizeVerCursor
        x: edges.grip; y: 0; width: parent.width - 2 * edges.grip; height: edges.grip }
    Grip { objectName: "gripBottom"; sides: Qt.BottomEdge; cursorShape: Qt.SizeVerCursor
        x: edges.grip; y: parent.height - edges.grip; width: parent.width - 2 * edges.grip; height: edges.grip }
    Grip { objectName: "gripTopLeft"; sides: Qt.TopEdge | Qt.LeftEdge; cursorShape: Qt.SizeFDiagCursor
        x: 0; y: 0; width: edges.grip * 2; height: edges.grip * 2 }
    Grip { objectName: "gripTopRight"; sides: Qt.TopEdge | Qt.RightEdge; cursorShape: Qt.SizeBDiagCursor
        x: parent.width - 2 * edges.grip; y: 0; width: edges.grip * 2; height: edges.grip * 2 }
    Grip { objectName: "gripBottomLeft"; sides: Qt.BottomEdge | Qt.LeftEdge; cursorShape: Qt.SizeBDiagCursor
        x: 0; y: parent.height - 2 * edges.grip; width: edges.grip * 2; height: edges.grip * 2 }
    Grip { objectName: "gripBottomRight"; sides: Qt.BottomEdge | Qt.RightEdge; cursorShape: Qt.SizeFDiagCursor
        x: parent.width - 2 * edges.grip; y: parent.height - 2 * edges.grip; width: edges.grip * 2; height: edges.grip * 2 }
}

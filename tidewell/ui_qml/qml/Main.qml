pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import tw

// The main window: frameless body with sidebar, top bar, the page stack and
// the global overlays. Everything it shows comes from the facade, the `Backend` singleton.
ApplicationWindow {
    id: win
    objectName: "mainWindow"

    property bool demo: false
    property int page: 0

    readonly property bool boosting: Backend.boosting
    readonly property bool startHidden: Backend.startHidden
    readonly property bool loggedIn: Backend.loggedIn
    // Ambient effects, and never while the window is hidden.
    readonly property bool animate: Backend.ambientEffects && visible && visibility !== Window.Hidden
                                    && visibility !== Window.Minimized

    readonly property var navModel: [
        { label: "Início", number: "01", icon: "home", source: "pages/Dashboard.qml" },
        { label: "Modos", number: "02", icon: "bolt", source: "pages/Modes.qml" },
        { label: "Jogos", number: "03", icon: "gamepad", source: "pages/Games.qml" },
        { label: "Conexão", number: "04", icon: "route", source: "pages/Connection.qml" },
        { label: "Diagnóstico", number: "05", icon: "pulse", source: "pages/Diagnostics.qml" },
        { label: "Performance", number: "06", icon: "chip", source: "pages/Performance.qml" },
        { label: "Rede", number: "07", icon: "globe", source: "pages/Network.qml" },
        { label: "Clipes", number: "08", icon: "clock", source: "pages/Clips.qml" },
        { label: "Conta", number: "09", icon: "user", source: "pages/Account.qml" }
    ]

    width: 1120
    height: 680
    minimumWidth: 1020
    minimumHeight: 620
    flags: Qt.Window | Qt.FramelessWindowHint
    color: "transparent"
    title: "Tidewell"
    visible: false
    font.family: Theme.font

    function showToast(kind, title, msg) {
        toast.show(kind, title, msg)
    }

    function reportVisibility() {
        Backend.setWindowVisible(visible && visibility !== Window.Minimized)
    }

    function saveGeometry() {
        Backend.saveWindowGeo(x, y, width, height, visibility === Window.Maximized)
    }

    function toggleMaximized() {
        if (visibility === Window.Maximized)
            showNormal()
        else
            showMaximized()
    }

    Component.onCompleted: {
        const g = Backend.windowGeo
        let maximize = false
        if ((g.w ?? 0) > 0 && (g.h ?? 0) > 0) {
            width = Math.max(g.w, minimumWidth)
            height = Math.max(g.h, minimumHeight)
            if (g.x !== undefined) x = g.x
            if (g.y !== undefined) y = g.y
            maximize = g.max === true && !startHidden
        }
        if (!startHidden) {
            if (maximize)
                showMaximized()
            else
                visible = true
        }
    }

    onClosing: close => {
        saveGeometry()
        close.accepted = false
        if (!Backend.trayAvailable) {
            // Nothing to come back from: closing is quitting (asked first
            // while a match uses the relay).
            Backend.requestQuit()
            return
        }
        win.hide()
        // Hiding from inside the close request does not always run the
        // visibility handlers; report it here.
        reportVisibility()
    }
    onVisibleChanged: reportVisibility()
    onVisibilityChanged: reportVisibility()

    Connections {
        target: Backend
        ignoreUnknownSignals: true
        function onToast(msg, ok) {
            win.showToast(ok ? 0 : 3, ok ? "Concluído" : "Atenção", msg)
        }
        function onOpResult(kind, title, msg) {
            win.showToast(kind, title, msg)
        }
        function onGoToPage(index) {
            if (index >= 0 && index < win.navModel.length)
                win.page = index
        }
        function onBadgeUnlocked(badge) {
            achievement.enqueue(badge)
        }
        // The user's quit while a match uses the relay: asked in the
        // window, brought back if it was hidden.
        function onQuitAskedChanged() {
            if (Backend.quitAsked) {
                if (!win.visible)
                    win.show()
                if (win.visibility === Window.Minimized)
                    win.showNormal()
                win.raise()
                win.requestActivate()
                quitSheet.open()
            } else {
                quitSheet.visible = false
            }
        }
    }

    // ---- body -------------------------------------------------------------
    Rectangle {
        id: body
        objectName: "body"
        anchors.fill: parent
        radius: win.visibility === Window.Maximized ? 0 : 16
        color: Theme.bg
        border.width: 1
        border.color: Theme.border
        clip: true

        Canvas {
            id: warmLight
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const g = ctx.createRadialGradient(width, 0, 0, width, 0, Math.max(width, height) * 0.7)
                g.addColorStop(0, Theme.accentA(0.10))
                g.addColorStop(1, Theme.accentA(0))
                ctx.fillStyle = g
                ctx.fillRect(0, 0, width, height)
            }
        }

        RouteMap {
            anchors.fill: parent
            anchors.leftMargin: sidebar.width
            animate: win.animate
            boosting: win.boosting
        }

        Embers {
            anchors.fill: parent
            animate: win.animate
            boosting: win.boosting
        }

        // ---- sidebar ------------------------------------------------------
        Rectangle {
            id: sidebar
            objectName: "sidebar"
            width: 208
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            color: Qt.rgba(0.067, 0.078, 0.106, 0.7)
            radius: body.radius

            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: Theme.edge
            }

            MouseArea {
                anchors.fill: parent
                onPressed: win.startSystemMove()
                onDoubleClicked: win.toggleMaximized()
            }

            Column {
                id: brand
                x: 20
                y: 24
                spacing: 0
                Row {
                    spacing: 10
                    Enso {
                        width: 34
                        height: 34
                        color: Backend.roleColor
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            text: "Tidewell"
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 18
                            font.bold: true
                        }
                        Row {
                            spacing: 6
                            Text {
                                objectName: "versionText"
                                text: "v" + Backend.version
                                color: Theme.faint
                                font.family: Theme.font
                                font.pixelSize: 11
                            }
                            Text {
                                objectName: "demoBadge"
                                visible: win.demo
                                text: "modo demo"
                                color: Theme.accent2
                                font.family: Theme.font
                                font.pixelSize: 11
                            }
                        }
                    }
                }
            }

            Item {
                id: navArea
                x: 16
                anchors.top: brand.bottom
                anchors.topMargin: 28
                width: 176
                height: navColumn.height

                Rectangle {
                    id: navTick
                    objectName: "navTick"
                    x: -16
                    width: 3
                    height: 20
                    radius: 1.5
                    color: Theme.accent
                    y: win.page * (40 + navColumn.spacing) + 10
                    Behavior on y { NumberAnimation { duration: 260; easing.type: Easing.OutCubic } }
                }

                Column {
                    id: navColumn
                    spacing: 4
                    Repeater {
                        model: win.navModel
                        delegate: NavItem {
                            id: navItem
                            required property var modelData
                            required property int index
                            objectName: "nav" + navItem.index
                            label: navItem.modelData.label
                            number: navItem.modelData.number
                            icon: navItem.modelData.icon
                            current: win.page === navItem.index
                            onClicked: win.page = navItem.index
                        }
                    }
                }
            }

            Card {
                id: statusCard
                objectName: "statusCard"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                padding: 14
                height: statusCol.implicitHeight + 28
                Column {
                    id: statusCol
                    width: parent.width
                    spacing: 8
                    Row {
                        spacing: 8
                        Rectangle {
                            width: 8
                            height: 8
                            radius: 4
                            anchors.verticalCenter: parent.verticalCenter
                            color: win.boosting ? Theme.good : Backend.draining ? Theme.warn : Theme.faint
                        }
                        Text {
                            objectName: "captureState"
                            text: win.boosting ? "Captura ligada" : Backend.draining ? "Encerrando conexões" : "Em espera"
                            color: win.boosting || Backend.draining ? Theme.text : Theme.muted
                            font.family: Theme.font
                            font.pixelSize: 13
                            font.bold: true
                        }
                    }
                    Flow {
                        width: parent.width
                        spacing: 4
                        visible: earnedRepeater.count > 0
                        Repeater {
                            id: earnedRepeater
                            model: Backend.earnedBadges
                            delegate: Badge {
                                id: earnedBadge
                                required property var modelData
                                required property int index
                                visible: earnedBadge.index < 5
                                text: earnedBadge.modelData.label ?? ""
                                tint: earnedBadge.modelData.color ?? Theme.accent
                            }
                        }
                    }
                    Text {
                        objectName: "noAdmin"
                        visible: Backend.isAdmin === false
                        // With the network rights alone the boost works; only
                        // the PC tweaks still ask for more.
                        text: Backend.boostAllowed ? "ajustes sem admin" : "sem administrador"
                        color: Backend.boostAllowed ? Theme.muted : Theme.bad
                        font.family: Theme.font
                        font.pixelSize: 12
                        font.bold: true
                    }
                }
            }
        }

        // ---- top bar ------------------------------------------------------
        Item {
            id: topBar
            objectName: "topBar"
            anchors.left: sidebar.right
            anchors.right: parent.right
            anchors.top: parent.top
            height: 44
            // Above the login page too: the window can be moved, minimised
            // and closed before anyone signs in.
            z: 45

            MouseArea {
                anchors.fill: parent
                onPressed: win.startSystemMove()
                onDoubleClicked: win.toggleMaximized()
            }
            Row {
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.topMargin: 4
                anchors.rightMargin: 4
                Repeater {
                    model: [
                        { name: "min", id: "minimizeButton" },
                        { name: win.visibility === Window.Maximized ? "restore" : "max", id: "maximizeButton" },
                        { name: "close", id: "closeButton" }
                    ]
                    delegate: Rectangle {
                        id: windowButton
                        required property var modelData
                        required property int index
                        objectName: windowButton.modelData.id
                        width: 46
                        height: 36
                        radius: Theme.rXs
                        color: area.containsMouse ? (windowButton.index === 2 ? Theme.bad : Theme.cardHi) : "transparent"
                        Icon {
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            name: windowButton.modelData.name
                            color: area.containsMouse ? Theme.text : Theme.muted
                        }
                        MouseArea {
                            id: area
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: {
                                if (windowButton.index === 0) win.showMinimized()
                                else if (windowButton.index === 1) win.toggleMaximized()
                                else win.close()
                            }
                        }
                    }
                }
            }
        }

        // ---- pages --------------------------------------------------------
        Item {
            id: content
            objectName: "content"
            anchors.left: sidebar.right
            anchors.right: parent.right
            // Below a banner that is shown, so it never covers a page's header,
            // and below the window buttons, so scrolled content never slides
            // under them.
            anchors.top: storageBanner.visible ? storageBanner.bottom
                         : announceBanner.visible ? announceBanner.bottom
                         : updateBanner.visible ? updateBanner.bottom : topBar.bottom
            anchors.topMargin: storageBanner.visible || announceBanner.visible || updateBanner.visible ? 8 : 0
            anchors.bottom: parent.bottom

            Repeater {
                id: pages
                objectName: "pages"
                model: win.navModel
                delegate: Loader {
                    id: pageLoader
                    required property var modelData
                    required property int index
                    objectName: "pageLoader" + pageLoader.index
                    anchors.fill: parent
                    asynchronous: pageLoader.index !== 0
                    source: pageLoader.modelData.source
                    visible: win.page === pageLoader.index
                    opacity: visible ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: Theme.dFast } }
                }
            }
        }

        // ---- global overlays ----------------------------------------------
        // A newer release: its download, and the button that installs it (or
        // says how, where this copy cannot replace itself).
        Rectangle {
            id: updateBanner
            objectName: "updateBanner"
            visible: Backend.updateVersion !== ""
            anchors.left: sidebar.right
            anchors.right: parent.right
            anchors.top: topBar.bottom
            anchors.leftMargin: Theme.pageMargin
            anchors.rightMargin: Theme.pageMargin
            height: 40
            radius: Theme.rSm
            color: Theme.infoBg
            border.width: 1
            border.color: Theme.info
            z: 10
            FitText {
                objectName: "updateText"
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: updateAction.visible ? updateAction.left : parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: Backend.updateText
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 13
            }
            MiniButton {
                id: updateAction
                objectName: "updateAction"
                visible: text !== ""
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: Backend.updateButton
                tint: Theme.text
                onClicked: Backend.applyUpdate()
            }
        }

        Rectangle {
            id: announceBanner
            objectName: "announceBanner"
            property bool dismissed: false
            readonly property string text: Backend.announce
            visible: text !== "" && !dismissed
            anchors.left: sidebar.right
            anchors.right: parent.right
            anchors.top: updateBanner.visible ? updateBanner.bottom : topBar.bottom
            anchors.topMargin: updateBanner.visible ? 8 : 0
            anchors.leftMargin: Theme.pageMargin
            anchors.rightMargin: Theme.pageMargin
            height: 40
            radius: Theme.rSm
            color: Theme.infoBg
            border.width: 1
            border.color: Theme.info
            z: 10
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: dismiss.left
                anchors.verticalCenter: parent.verticalCenter
                text: announceBanner.text
                elide: Text.ElideRight
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 13
            }
            MiniButton {
                id: dismiss
                objectName: "announceDismiss"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "✕"
                onClicked: announceBanner.dismissed = true
            }
        }

        // Shown once per run when the data directory cannot be written:
        // nothing the user changes will be kept.
        Rectangle {
            id: storageBanner
            objectName: "storageBanner"
            property bool dismissed: false
            readonly property string text: Backend.storageProblem
            visible: text !== "" && !dismissed
            anchors.left: sidebar.right
            anchors.right: parent.right
            anchors.top: announceBanner.visible ? announceBanner.bottom
                         : updateBanner.visible ? updateBanner.bottom : topBar.bottom
            anchors.topMargin: announceBanner.visible || updateBanner.visible ? 8 : 0
            anchors.leftMargin: Theme.pageMargin
            anchors.rightMargin: Theme.pageMargin
            height: storageText.implicitHeight + 20
            radius: Theme.rSm
            color: Theme.badBg
            border.width: 1
            border.color: Theme.bad
            z: 10
            Text {
                id: storageText
                objectName: "storageText"
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: storageDismiss.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: storageBanner.text
                wrapMode: Text.Wrap
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 13
            }
            MiniButton {
                id: storageDismiss
                objectName: "storageDismiss"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "✕"
                onClicked: storageBanner.dismissed = true
            }
        }

        Tour {
            id: tour
            objectName: "tour"
            anchors.fill: parent
            z: 20
            active: win.loggedIn && !Backend.tourDone
            onGoTo: index => win.page = index
            onFinished: {
                Backend.markTourDone()
            }
        }

        Achievement {
            id: achievement
            objectName: "achievement"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 64
            z: 30
        }

        Loader {
            id: login
            objectName: "loginOverlay"
            anchors.fill: parent
            z: 40
            active: !win.loggedIn
            source: "pages/Login.qml"
        }

        ConfirmSheet {
            id: quitSheet
            objectName: "quitSheet"
            z: 60
            question: "Sair do Tidewell?"
            detail: "Uma partida está usando o relay agora. Sair derruba a conexão do jogo com o servidor."
            confirmText: "Sair mesmo assim"
            cancelText: "Cancelar"
            onAccepted: Backend.confirmQuit()
            onRejected: Backend.cancelQuit()
        }

        Toast {
            id: toast
            objectName: "toast"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 28
            z: 50
        }

        ResizeEdges {
            window: win
            z: 100
        }
    }
}

pragma ComponentBehavior: Bound
import QtQuick
import tw

// The user's game list: add by executable, from the catalogue or from the
// games found on this PC; remove; estimated gain.
PageBase {
    id: page
    objectName: "gamesPage"
    property bool adding: false
    property string removing: "" // the game the confirmation asks about
    property var results: [] // catalogue matches of the search field
    property var found: [] // the last detection's games
    property bool detectedOnce: false

    function search() {
        const q = searchField.text.trim()
        page.results = q === "" ? [] : Backend.searchCatalog(q)
    }

    Connections {
        target: Backend
        function onGamesChanged() {
            page.search()
            page.found = Backend.markAdded(page.found)
        }
        function onDetected(list) {
            page.found = list
            page.detectedOnce = true
        }
    }

    // One catalogue game: name, genre, where it was found, and its add action.
    component GameHit: Item {
        id: hit
        required property var modelData
        property string kind: "hit"
        readonly property string source: hit.modelData.src ?? ""
        readonly property bool added: hit.modelData.added === true
        // A catalogue game with a native Linux build: added by that name,
        // with the Windows one (run through Proton) as the other choice.
        // Detected games already name what this PC runs.
        readonly property string nativeExe: hit.source === "" ? (hit.modelData.linuxExe ?? "") : ""
        readonly property string addExe: hit.nativeExe !== "" ? hit.nativeExe : (hit.modelData.exe ?? "")
        readonly property bool partial: hit.modelData.installed === false
        objectName: hit.kind + "_" + (hit.modelData.name ?? "")
        height: 44
        Image {
            id: hitCover
            objectName: "cover"
            width: 30
            height: 40
            anchors.verticalCenter: parent.verticalCenter
            source: hit.modelData.img ?? ""
            visible: (hit.modelData.img ?? "") !== ""
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            sourceSize.height: 80
        }
        FitText {
            anchors.left: hitCover.visible ? hitCover.right : parent.left
            anchors.leftMargin: hitCover.visible ? 10 : 0
            anchors.right: hitActions.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: (hit.modelData.name ?? "") + "  ·  " + hit.addExe
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 13
        }
        Row {
            id: hitActions
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Badge {
                visible: hit.source !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: hit.source
                tint: hit.source === "rodando" ? Theme.good : Theme.accent
            }
            Badge {
                objectName: "runtimeBadge"
                visible: (hit.modelData.runtime ?? "") !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: hit.modelData.runtime ?? ""
                tint: Theme.muted
            }
            Badge {
                objectName: "partialBadge"
                visible: hit.partial
                anchors.verticalCenter: parent.verticalCenter
                text: "instalação incompleta"
                tint: Theme.warn
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: hit.modelData.genre ?? ""
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 12
            }
            MiniButton {
                objectName: "addHit"
                anchors.verticalCenter: parent.verticalCenter
                text: hit.added ? "adicionado" : "adicionar"
                tint: hit.added ? Theme.good : Theme.accent
                enabled: !hit.added
                onClicked: Backend.addGame(hit.modelData.name ?? "", hit.addExe)
            }
            MiniButton {
                objectName: "addWindowsBuild"
                visible: hit.nativeExe !== "" && !hit.added
                anchors.verticalCenter: parent.verticalCenter
                text: "versão Windows"
                tint: Theme.muted
                onClicked: Backend.addGame(hit.modelData.name ?? "", hit.modelData.exe ?? "")
            }
        }
    }

    PageHeader {
        kicker: "03 · SEU CATÁLOGO"
        title: "Jogos"
        subtitle: "Adicione o executável de cada jogo que o boost deve cobrir."
    }

    Row {
        spacing: 10
        GradientButton {
            objectName: "addGameButton"
            text: "+ Adicionar"
            onClicked: page.adding = !page.adding
        }
    }

    Card {
        objectName: "addGameForm"
        visible: page.adding
        width: page.contentW
        height: visible ? 80 : 0
        Row {
            spacing: 10
            anchors.verticalCenter: parent.verticalCenter
            Field {
                id: nameField
                objectName: "gameNameField"
                width: 240
                placeholderText: "Nome do jogo"
            }
            Field {
                id: exeField
                objectName: "gameExeField"
                width: 340
                placeholderText: "Executável (ex.: main.exe — Mu/OT/private)"
            }
            GradientButton {
                objectName: "saveGameButton"
                text: "Salvar"
                onClicked: {
                    // On a refusal the toast says why and what was typed stays.
                    if (!Backend.addGame(nameField.text.trim(), exeField.text.trim()))
                        return
                    nameField.text = ""
                    exeField.text = ""
                    page.adding = false
                }
            }
        }
    }

    Card {
        objectName: "gameLibrary"
        width: page.contentW
        height: libraryCol.implicitHeight + 40
        Column {
            id: libraryCol
            width: parent.width
            spacing: 6
            Row {
                spacing: 10
                Field {
                    id: searchField
                    objectName: "gameSearchField"
                    width: Math.min(340, libraryCol.width - detectButton.width - 10)
                    placeholderText: "Buscar jogo…"
                    onTextChanged: page.search()
                }
                GhostButton {
                    id: detectButton
                    objectName: "detectGamesButton"
                    text: Backend.detecting ? "Procurando…" : "Detectar jogos"
                    enabled: !Backend.detecting
                    onClicked: Backend.detectGames()
                }
            }
            Repeater {
                model: page.results
                delegate: GameHit {
                    width: libraryCol.width
                }
            }
            Text {
                visible: searchField.text.trim() !== "" && page.results.length === 0
                text: "Nenhum jogo do catálogo com esse nome."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
            Text {
                visible: page.detectedOnce && !Backend.detecting
                topPadding: 8
                text: page.found.length === 0 ? "Nenhum jogo do catálogo encontrado neste PC." : "Encontrados neste PC"
                color: page.found.length === 0 ? Theme.muted : Theme.text
                font.family: Theme.font
                font.pixelSize: 13
                font.bold: page.found.length > 0
            }
            Repeater {
                model: page.found
                delegate: GameHit {
                    width: libraryCol.width
                    kind: "found"
                }
            }
        }
    }

    SectionTitle { text: "SUA LISTA" }
    Text {
        visible: Backend.gameCount === 0
        text: "Nenhum jogo na lista ainda"
        color: Theme.muted
        font.family: Theme.font
        font.pixelSize: 14
    }
    Column {
        width: page.contentW
        spacing: 10
        Repeater {
            model: Backend.gameModel
            delegate: Card {
                id: gameCard
                required property var entry
                objectName: "game_" + (gameCard.entry.name ?? "")
                width: page.contentW
                height: 76
                padding: 12
                highlight: gameCard.entry.active === true
                Rectangle {
                    id: tile
                    width: 52
                    height: 52
                    radius: Theme.rSm
                    gradient: Gradient {
                        GradientStop { position: 0; color: gameCard.entry.c1 ?? Theme.accent }
                        GradientStop { position: 1; color: gameCard.entry.c2 ?? Theme.accent2 }
                    }
                    Text {
                        anchors.centerIn: parent
                        visible: !cover.visible
                        text: gameCard.entry.initial ?? ""
                        color: "white"
                        font.family: Theme.font
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Image {
                        id: cover
                        objectName: "cover"
                        anchors.fill: parent
                        source: gameCard.entry.img ?? ""
                        visible: (gameCard.entry.img ?? "") !== "" && status === Image.Ready
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        sourceSize.height: 104
                    }
                }
                Column {
                    anchors.left: tile.right
                    anchors.leftMargin: 14
                    anchors.right: rowActions.left
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    FitText {
                        width: parent.width
                        text: gameCard.entry.name ?? ""
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 15
                        font.bold: true
                    }
                    FitText {
                        width: parent.width
                        text: (gameCard.entry.exe ?? "") + ((gameCard.entry.nsess ?? 0) > 0 ? " · " + gameCard.entry.nsess + (gameCard.entry.nsess === 1 ? " sessão" : " sessões") : "")
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                Row {
                    id: rowActions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Badge {
                        objectName: "gainChip"
                        anchors.verticalCenter: parent.verticalCenter
                        text: gameCard.entry.gainText
                        tint: gameCard.entry.gainGood ? Theme.good : Theme.muted
                    }
                    MiniButton {
                        objectName: "removeGame"
                        text: "✕"
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: {
                            page.removing = gameCard.entry.name
                            removeConfirm.open()
                        }
                    }
                }
            }
        }
    }

    ConfirmSheet {
        id: removeConfirm
        objectName: "removeGameConfirm"
        parent: page.Window.contentItem
        question: "Remover " + page.removing + " da lista?"
        detail: "O histórico das sessões fica guardado; você pode adicionar o jogo de novo quando quiser."
        confirmText: "Remover"
        onAccepted: {
            Backend.removeGame(page.removing)
            page.removing = ""
        }
        onRejected: page.removing = ""
    }
}
